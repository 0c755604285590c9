// Tokens in comma-separated header field values, such as "close" in
// "Connection: keep-alive, close" or "100-continue" in Expect.
#pragma once

#include <string_view>

namespace vandrel::http {

// Whether `value` holds `token`, compared without regard to ASCII case, as a
// whole list element: bounded by the ends of the value, blanks, tabs or commas.
bool has_token(std::string_view value, std::string_view token);

// Whether two texts are equal without regard to ASCII case.
bool equal_fold(std::string_view a, std::string_view b);

}  // namespace vandrel::http
