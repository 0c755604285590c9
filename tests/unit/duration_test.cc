// Durations: reading "1m30s"-style texts into nanoseconds and writing them back.
#include "common/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vandrel {
namespace {

constexpr int64_t kLongest = std::numeric_limits<int64_t>::max();
constexpr int64_t kMostNegative = std::numeric_limits<int64_t>::min();

struct DurationCase {
  std::string text;
  int64_t nanoseconds;
};

TEST(DurationParseTest, ReadsSignedSumsOfTerms) {
  const DurationCase cases[] = {
      // The lone 0 needs no unit.
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      // Every unit; three spellings of microseconds.
      {"1ns", 1},
      {"1us", kMicrosecond},
      {"1\u00b5s", kMicrosecond},  // micro sign
      {"1\u03bcs", kMicrosecond},  // Greek small letter mu
      {"1ms", kMillisecond},
      {"1s", kSecond},
      {"1m", kMinute},
      {"1h", kHour},
      {"0s", 0},
      {"000010s", 10 * kSecond},
      // Signs.
      {"-5s", -5 * kSecond},
      {"+5s", 5 * kSecond},
      {"-1h30m", -90 * kMinute},
      // Terms add up, in any order and repeated.
      {"1h30m", 90 * kMinute},
      {"1m30s", 90 * kSecond},
      {"30s1m", 90 * kSecond},
      {"1s1s", 2 * kSecond},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6},
      // Fractions, with a digit on at least one side of the point.
      {"1.5h", 90 * kMinute},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"1.25ms", 1250 * kMicrosecond},
      {"0.000000001s", 1},
      {"1h0.5m", kHour + 30 * kSecond},
      // A fraction finer than a nanosecond is dropped.
      {"1.0000000001s", kSecond},
      {"0.9999999999s", kSecond - 1},
      {"1.9ns", 1},
      {"0.123456789012345678901234567890h", 444444440444},
      // The ends of the range.
      {"2562047h47m16.854775807s", kLongest},
      {"9223372036854775807ns", kLongest},
      {"-2562047h47m16.854775808s", kMostNegative},
      {"-9223372036854775808ns", kMostNegative},
  };
  for (const DurationCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> parsed = parse_duration(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.nanoseconds);
  }
}

TEST(DurationParseTest, RefusesEverythingElseWithParseError) {
  const std::string cases[] = {
      // No number, or no unit after a number other than the lone 0.
      "", "+", "-", "30", "1", "00", "0.0", "-5", "1.5", ".", ".s", "s", "-.s", "1s2",
      // Units that do not exist, or in the wrong case.
      "1S", "1H", "1sec", "1d", "1y", "1e3s", "1µ", "1mss",
      // Blanks anywhere, and signs inside.
      "10 s", " 1s", "1s ", "1h 30m", "-+1s", "+-1s", "1h-30m", "1h+30m", "--1s",
      // Beyond the range: one nanosecond more at either end, and sums that
      // would wrap around 64 bits.
      "2562047h47m16.854775808s", "9223372036854775808ns", "-2562047h47m16.854775809s", "-9223372036854775809ns",
      "2562048h", "3000000h", "9223372036854775807ns1ns", "9223372036854775808ns9223372036854775808ns",
      "99999999999999999999ns",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Result<int64_t> parsed = parse_duration(text);
    ASSERT_FALSE(parsed.ok()) << *parsed;
    EXPECT_EQ(parsed.error().message, "parse error");
  }
}

const DurationCase kFormatCases[] = {
    {"0s", 0},
    {"1ns", 1},
    {"999ns", 999},
    {"1µs", kMicrosecond},
    {"1.5µs", 1500},
    {"999.999µs", kMillisecond - 1},
    {"5ms", 5 * kMillisecond},
    {"1.5ms", 1500 * kMicrosecond},
    {"999.999999ms", kSecond - 1},
    {"1s", kSecond},
    {"10s", 10 * kSecond},
    {"2.5s", 2500 * kMillisecond},
    {"1.000000001s", kSecond + 1},
    {"59s", 59 * kSecond},
    {"1m0s", kMinute},
    {"1m30s", 90 * kSecond},
    {"1h0m0s", kHour},
    {"1h0m0.000000001s", kHour + 1},
    {"1h1m1.5s", kHour + kMinute + 1500 * kMillisecond},
    {"100h0m0s", 100 * kHour},
    {"-1ns", -1},
    {"-5s", -5 * kSecond},
    {"-1.5µs", -1500},
    {"-1h30m0s", -90 * kMinute},
    {"2562047h47m16.854775807s", kLongest},
    {"-2562047h47m16.854775808s", kMostNegative},
};

TEST(DurationFormatTest, WritesTheShortestForm) {
  for (const DurationCase& c : kFormatCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_duration(c.nanoseconds), c.text);
  }
}

TEST(DurationFormatTest, WrittenFormsReadBackToTheSameCount) {
  for (const DurationCase& c : kFormatCases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> parsed = parse_duration(format_duration(c.nanoseconds));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.nanoseconds);
  }
}

TEST(DurationFormatTest, ElapsedTimesAreRoundedForReading) {
  const DurationCase cases[] = {
      {"0s", 0},
      {"0s", 499 * kMicrosecond},
      {"1ms", 500 * kMicrosecond},
      {"37ms", 37 * kMillisecond + 200 * kMicrosecond},
      {"999ms", 999 * kMillisecond + 499 * kMicrosecond},
      {"1s", 999 * kMillisecond + 500 * kMicrosecond},
      {"1s", kSecond + 49 * kMillisecond},
      {"4.1s", 4 * kSecond + 123 * kMillisecond},
      {"12.3s", 12 * kSecond + 345 * kMillisecond - 1},
      {"12.4s", 12 * kSecond + 350 * kMillisecond},
      {"1m4.5s", 64 * kSecond + 470 * kMillisecond},
      {"1h0m0s", kHour + 40 * kMillisecond},
      {"-2.5s", -2 * kSecond - 460 * kMillisecond},
      {"2562047h47m16.854775807s", kLongest},  // no room to round up: shown as it is
  };
  for (const DurationCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_elapsed(c.nanoseconds), c.text);
  }
}

}  // namespace
}  // namespace vandrel
