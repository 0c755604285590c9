// Status codes: the standard text of each, and which statuses allow a body.
#pragma once

#include <string_view>

namespace vandrel::http {

// The registered text of `status` ("Not Found"), or an empty view for a code
// that has none.
std::string_view status_text(int status);

// Whether an answer with `status` may carry a body: not 1xx, 204 or 304.
bool body_allowed_for_status(int status);

}  // namespace vandrel::http
