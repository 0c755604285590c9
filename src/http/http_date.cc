// HTTP dates in IMF-fixdate form.
#include "http/http_date.h"

#include <cstdio>
#include <ctime>

namespace vandrel::http {

namespace {

// The names are fixed by the date format, whatever the process's locale.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int kTmYearBase = 1900;
// "Sun, 06 Nov 1994 08:49:37 GMT" takes 29 bytes; room is left for long years.
constexpr std::size_t kDateBufferSize = 64;

}  // namespace

std::string_view http_date_now() {
  // The text changes once a second: each thread keeps the last one it made.
  thread_local std::time_t made_for = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const std::time_t second = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  if (second != made_for) {
    text = http_date(now);
    made_for = second;
  }
  return text;
}

std::string http_date(std::chrono::system_clock::time_point when) {
  // floor, not a cast, so that a time before the epoch does not round up.
  return http_date_of_seconds(std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count());
}

std::string http_date_of_seconds(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char buffer[kDateBufferSize];
  int length = std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                             kDayNames[parts.tm_wday], parts.tm_mday, kMonthNames[parts.tm_mon],
                             parts.tm_year + kTmYearBase, parts.tm_hour, parts.tm_min,
                             parts.tm_sec);
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace vandrel::http
