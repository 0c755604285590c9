// HTTP dates: the IMF-fixdate form of RFC 9110 that answers carry in their
// Date field, always in GMT ("Sun, 06 Nov 1994 08:49:37 GMT").
#pragma once

#include <chrono>
#include <string>

namespace vandrel::http {

// `when` as an IMF-fixdate, to the whole second (fractions are dropped).
// Safe to call from any number of threads at once.
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace vandrel::http
