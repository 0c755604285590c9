// Reading HTTP dates: each of the three forms is a fixed sequence of fields, read
// by a small cursor over the text.
#include "http/http_date_read.h"

#include <array>
#include <chrono>

namespace vandrel::http {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// A two-digit year below this one is of the 2000s, from it on of the 1900s.
constexpr int kTwoDigitYearPivot = 70;

class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  // Exactly `count` decimal digits.
  std::optional<int> digits(std::size_t count) {
    if (rest_.size() < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }
  // The index of the name that the text starts with, among `names`.
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct Parts {
  int year = 0;
  int month = 0;  // 0 to 11
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// "08:49:37"
bool read_time(Cursor& cursor, Parts& parts) {
  auto hour = cursor.digits(2);
  if (!hour || !cursor.literal(":")) return false;
  auto minute = cursor.digits(2);
  if (!minute || !cursor.literal(":")) return false;
  auto second = cursor.digits(2);
  if (!second) return false;
  parts.hour = *hour;
  parts.minute = *minute;
  parts.second = *second;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Parts> read_imf_fixdate(std::string_view text) {
  Cursor cursor(text);
  Parts parts;
  if (!cursor.name(kShortDays) || !cursor.literal(", ")) return std::nullopt;
  auto day = cursor.digits(2);
  if (!day || !cursor.literal(" ")) return std::nullopt;
  auto month = cursor.name(kMonths);
  if (!month || !cursor.literal(" ")) return std::nullopt;
  auto year = cursor.digits(4);
  if (!year || !cursor.literal(" ") || !read_time(cursor, parts) || !cursor.literal(" GMT") || !cursor.done()) {
    return std::nullopt;
  }
  parts.year = *year;
  parts.month = *month;
  parts.day = *day;
  return parts;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Parts> read_rfc850_date(std::string_view text) {
  Cursor cursor(text);
  Parts parts;
  if (!cursor.name(kLongDays) || !cursor.literal(", ")) return std::nullopt;
  auto day = cursor.digits(2);
  if (!day || !cursor.literal("-")) return std::nullopt;
  auto month = cursor.name(kMonths);
  if (!month || !cursor.literal("-")) return std::nullopt;
  auto year = cursor.digits(2);
  if (!year || !cursor.literal(" ") || !read_time(cursor, parts) || !cursor.literal(" GMT") || !cursor.done()) {
    return std::nullopt;
  }
  parts.year = *year + (*year < kTwoDigitYearPivot ? 2000 : 1900);
  parts.month = *month;
  parts.day = *day;
  return parts;
}

// "Sun Nov  6 08:49:37 1994": a day below 10 has a blank in place of its first digit.
std::optional<Parts> read_asctime_date(std::string_view text) {
  Cursor cursor(text);
  Parts parts;
  if (!cursor.name(kShortDays) || !cursor.literal(" ")) return std::nullopt;
  auto month = cursor.name(kMonths);
  if (!month || !cursor.literal(" ")) return std::nullopt;
  std::optional<int> day;
  if (cursor.literal(" ")) {
    day = cursor.digits(1);
  } else {
    day = cursor.digits(2);
  }
  if (!day || !cursor.literal(" ") || !read_time(cursor, parts) || !cursor.literal(" ")) return std::nullopt;
  auto year = cursor.digits(4);
  if (!year || !cursor.done()) return std::nullopt;
  parts.year = *year;
  parts.month = *month;
  parts.day = *day;
  return parts;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The seconds since the epoch of parts that name an existing date and time; a
// leap second (60) is allowed, as the grammar allows it.
std::optional<std::int64_t> seconds_of(const Parts& parts) {
  using namespace std::chrono;
  const year_month_day date{year{parts.year}, month{static_cast<unsigned>(parts.month + 1)},
                            day{static_cast<unsigned>(parts.day)}};
  if (!date.ok() || parts.hour > 23 || parts.minute > 59 || parts.second > 60) return std::nullopt;
  const auto days = sys_days{date}.time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + parts.hour * 3600 + parts.minute * 60 + parts.second;
}

}  // namespace

std::optional<std::int64_t> read_http_date(std::string_view text) {
  text = trim_blanks(text);
  std::optional<Parts> parts = read_imf_fixdate(text);
  if (!parts) parts = read_rfc850_date(text);
  if (!parts) parts = read_asctime_date(text);
  if (!parts) return std::nullopt;
  return seconds_of(*parts);
}

}  // namespace vandrel::http
