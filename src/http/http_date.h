// HTTP dates: the IMF-fixdate form of RFC 9110 that answers carry in their
// Date field, always in GMT ("Sun, 06 Nov 1994 08:49:37 GMT").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel::http {

// `when` as an IMF-fixdate, to the whole second (fractions are dropped).
// Safe to call from any number of threads at once.
std::string http_date(std::chrono::system_clock::time_point when);

// The second `seconds` after 1970-01-01 00:00:00 UTC as an IMF-fixdate, for any
// second of the years 0 to 9999 (beyond the range of a system_clock time point).
std::string http_date_of_seconds(std::int64_t seconds);

// The current time as an IMF-fixdate, made at most once a second on each thread;
// valid until the thread's next call.
std::string_view http_date_now();

}  // namespace vandrel::http
