// duration: reading follows Go's time.ParseDuration and writing follows Go's
// time.Duration.String, so that "-timeout" accepts what operators are used to
// typing and the log shows waits as "5ms" or "1m30s".
//
// Durations are added up as an unsigned magnitude with the sign kept apart, so
// that the most negative count (-2^63 ns) can be read although its magnitude
// does not fit in int64.
#include "common/duration.h"

#include <cstddef>
#include <optional>

namespace vandrel {
namespace {

// The largest magnitude a duration can have: that of -2^63 nanoseconds.
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;
constexpr uint64_t kLargestPositive = kMagnitudeLimit - 1;
constexpr uint64_t kDecimalBase = 10;

// Digits of fractions printed for each unit: ns, µs, ms and s.
constexpr int kMicrosecondDigits = 3;
constexpr int kMillisecondDigits = 6;
constexpr int kSecondDigits = 9;

constexpr uint64_t kMinutesPerHour = 60;

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

constexpr std::string_view kMicroSignUnit = "\xc2\xb5s";  // "µs" with U+00B5 MICRO SIGN
constexpr std::string_view kGreekMuUnit = "\xce\xbcs";    // "μs" with U+03BC GREEK SMALL LETTER MU

constexpr Unit kUnits[] = {
    {"ns", kNanosecond}, {"us", kMicrosecond}, {kMicroSignUnit, kMicrosecond}, {kGreekMuUnit, kMicrosecond},
    {"ms", kMillisecond}, {"s", kSecond},       {"m", kMinute},                {"h", kHour},
};

Error parse_error() { return Error{std::string(kDurationParseError)}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits off the leading decimal digits of `text`.
std::string_view take_digits(std::string_view& text) {
  std::size_t count = 0;
  while (count < text.size() && is_digit(text[count])) ++count;
  std::string_view digits = text.substr(0, count);
  text.remove_prefix(count);
  return digits;
}

// Splits off a unit: everything up to the next digit or point.
std::string_view take_unit(std::string_view& text) {
  std::size_t count = 0;
  while (count < text.size() && !is_digit(text[count]) && text[count] != '.') ++count;
  std::string_view unit = text.substr(0, count);
  text.remove_prefix(count);
  return unit;
}

std::optional<uint64_t> unit_nanoseconds(std::string_view name) {
  for (const Unit& unit : kUnits) {
    if (unit.name == name) return unit.nanoseconds;
  }
  return std::nullopt;
}

// The value of the digits before a point, or nothing when it exceeds 2^63.
std::optional<uint64_t> whole_value(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    if (value > kMagnitudeLimit / kDecimalBase) return std::nullopt;
    value = value * kDecimalBase + static_cast<uint64_t>(c - '0');
    if (value > kMagnitudeLimit) return std::nullopt;
  }
  return value;
}

// The digits after a point, read as far as they stay within 2^63; digits beyond
// that are finer than any unit can make count and are ignored.
struct Fraction {
  uint64_t digits = 0;
  double scale = 1;  // 10 to the number of digits kept
};

Fraction fraction_value(std::string_view digits) {
  Fraction fraction;
  for (char c : digits) {
    if (fraction.digits > kLargestPositive / kDecimalBase) break;
    uint64_t next = fraction.digits * kDecimalBase + static_cast<uint64_t>(c - '0');
    if (next > kMagnitudeLimit) break;
    fraction.digits = next;
    fraction.scale *= kDecimalBase;
  }
  return fraction;
}

// Reads one term (a number and its unit) from the front of `text` and returns
// its magnitude in nanoseconds, or nothing when the term is malformed or its
// magnitude exceeds 2^63.
std::optional<uint64_t> take_term(std::string_view& text) {
  std::string_view whole_digits = take_digits(text);
  std::string_view fraction_digits;
  bool has_point = !text.empty() && text.front() == '.';
  if (has_point) {
    text.remove_prefix(1);
    fraction_digits = take_digits(text);
  }
  if (whole_digits.empty() && fraction_digits.empty()) return std::nullopt;

  std::optional<uint64_t> unit = unit_nanoseconds(take_unit(text));
  std::optional<uint64_t> whole = whole_value(whole_digits);
  if (!unit || !whole) return std::nullopt;
  if (*whole > kMagnitudeLimit / *unit) return std::nullopt;

  // The fraction is scaled in double precision: exact to the nanosecond even for
  // fractions of an hour, whose part is below 3.6e12 ns. Truncation drops what is
  // finer than a nanosecond.
  Fraction fraction = fraction_value(fraction_digits);
  uint64_t fraction_part =
      static_cast<uint64_t>(static_cast<double>(fraction.digits) * (static_cast<double>(*unit) / fraction.scale));
  uint64_t magnitude = *whole * *unit + fraction_part;
  if (magnitude > kMagnitudeLimit) return std::nullopt;
  return magnitude;
}

// Writes value / 10^digits in decimal, leaving out the fraction's trailing zeros
// and the point when no fraction digit remains.
std::string decimal(uint64_t value, int digits) {
  std::string fraction(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    fraction[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % kDecimalBase);
    value /= kDecimalBase;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string text = std::to_string(value);
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

// The written form of a magnitude below one second: one unit with a fraction.
std::string format_below_second(uint64_t magnitude) {
  if (magnitude < kMicrosecond) return std::to_string(magnitude) + "ns";
  if (magnitude < kMillisecond) return decimal(magnitude, kMicrosecondDigits) + std::string(kMicroSignUnit);
  return decimal(magnitude, kMillisecondDigits) + "ms";
}

// The written form of a magnitude of one second or more: hours and minutes when
// not zero, then seconds with their fraction. Days are not used, since they are
// not all the same length.
std::string format_from_second(uint64_t magnitude) {
  std::string text = decimal(magnitude % kMinute, kSecondDigits) + "s";
  uint64_t minutes = magnitude / kMinute;
  if (minutes == 0) return text;
  text = std::to_string(minutes % kMinutesPerHour) + "m" + text;
  uint64_t hours = minutes / kMinutesPerHour;
  if (hours == 0) return text;
  return std::to_string(hours) + "h" + text;
}

}  // namespace

Result<int64_t> parse_duration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The one number that needs no unit.
  if (text == "0") return int64_t{0};
  if (text.empty()) return parse_error();

  uint64_t total = 0;
  while (!text.empty()) {
    std::optional<uint64_t> term = take_term(text);
    if (!term || *term > kMagnitudeLimit - total) return parse_error();
    total += *term;
  }
  // Conversion of the unsigned negation is modular, so a magnitude of 2^63
  // becomes the most negative count.
  if (negative) return static_cast<int64_t>(0 - total);
  if (total > kLargestPositive) return parse_error();
  return static_cast<int64_t>(total);
}

std::string format_duration(int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  // Modular negation gives the magnitude of every count, -2^63 included.
  uint64_t magnitude = static_cast<uint64_t>(nanoseconds);
  if (nanoseconds < 0) magnitude = 0 - magnitude;
  std::string sign = nanoseconds < 0 ? "-" : "";
  if (magnitude < kSecond) return sign + format_below_second(magnitude);
  return sign + format_from_second(magnitude);
}

std::string format_elapsed(int64_t nanoseconds) {
  // Finer figures would only be noise in a line that a person reads.
  constexpr int64_t kFromSecondStep = 100 * kMillisecond;
  constexpr int64_t kBelowSecondStep = kMillisecond;
  const int64_t step = (nanoseconds >= kSecond || nanoseconds <= -kSecond) ? kFromSecondStep : kBelowSecondStep;
  const int64_t whole = nanoseconds / step;
  const int64_t rest = nanoseconds % step;
  int64_t steps = whole;
  if (rest >= step / 2) ++steps;
  if (rest <= -step / 2) --steps;
  // A count of steps this close to the limits stays as it is rather than overflow.
  if (steps > INT64_MAX / step || steps < INT64_MIN / step) return format_duration(nanoseconds);
  return format_duration(steps * step);
}

}  // namespace vandrel
