// duration: a signed count of nanoseconds read from and written as text such as
// "1m30s", "1.5h" or "250ms". The reading and the written form are those of Go's
// time package, which is how the query timeout is given on the command line and
// how the HTTP server log writes its waits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vandrel {

inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000 * kNanosecond;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// The reason given for every text that parse_duration refuses.
inline constexpr std::string_view kDurationParseError = "parse error";

// Reads an optional sign and one or more terms written together, each a decimal
// number (digits, a point, digits; at least one digit) directly followed by a
// unit: ns, us, µs (micro sign), μs (Greek mu), ms, s, m or h. The terms add up;
// the lone digit 0 (with or without a sign) is zero; a fraction finer than a
// nanosecond is dropped. The total must fit in a signed 64-bit count of
// nanoseconds. Returns nanoseconds, or the error "parse error".
Result<int64_t> parse_duration(std::string_view text);

// Writes `nanoseconds` in the shortest form that parse_duration reads back: hours,
// minutes and seconds with a decimal fraction ("1h0m0s", "1m30s", "2.5s"), or for
// less than a second a single unit ("5ms", "1.5µs", "800ns"); zero is "0s".
std::string format_duration(int64_t nanoseconds);

// Writes a time that passed (an outage, a burst of failures) as log lines show it:
// rounded to the tenth of a second from a second up ("12.3s", "1m4.5s"), to the
// millisecond below ("37ms"), half away from zero, in format_duration's form.
std::string format_elapsed(int64_t nanoseconds);

}  // namespace vandrel
