// Reading HTTP dates (RFC 9110, section 5.6.7), as clients send them in
// If-Modified-Since and If-Range: the IMF-fixdate form that answers carry, and the
// two obsolete forms that a recipient must still accept.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vandrel::http {

// The seconds since 1970-01-01 00:00:00 UTC that `text` names, or nothing when it
// is no HTTP date. Accepted, with blanks around them:
//   "Sun, 06 Nov 1994 08:49:37 GMT"  (IMF-fixdate)
//   "Sunday, 06-Nov-94 08:49:37 GMT" (RFC 850; a year 70 to 99 is 19xx, 00 to 69 20xx)
//   "Sun Nov  6 08:49:37 1994"       (asctime)
// Names match exactly (case matters, as the grammar writes them); the day name must
// be one of the week's but is not checked against the date; the date must exist.
std::optional<std::int64_t> read_http_date(std::string_view text);

}  // namespace vandrel::http
