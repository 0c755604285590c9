// Reading Range and If-Range, fitting a range to a file's length, and the
// Content-Range texts.
#include "http/byte_range.h"

#include <gtest/gtest.h>

namespace vandrel::http {
namespace {

using Fit = FittedRange::Fit;
constexpr auto kNone = std::nullopt;
constexpr std::int64_t kMax = kRangeNumberMax;

TEST(ByteRange, RangeFieldValues) {
  struct Case {
    std::string value;
    std::optional<RangeSpec> range;  // nothing: the field is ignored
  };
  const Case cases[] = {
      {"bytes=0-499", RangeSpec{0, 499}},
      {"bytes=500-", RangeSpec{500, kNone}},
      {"bytes=-500", RangeSpec{kNone, 500}},
      {"bytes=0-0", RangeSpec{0, 0}},
      {"bytes=7-7", RangeSpec{7, 7}},
      {"bytes=-0", RangeSpec{kNone, 0}},
      {"BYTES=1-2", RangeSpec{1, 2}},      // the unit is a case-insensitive token
      {"Bytes=1-2", RangeSpec{1, 2}},
      {" bytes=1-2 ", RangeSpec{1, 2}},    // blanks around the value
      {"bytes= 1-2", RangeSpec{1, 2}},     // and around a list element
      {"bytes=1-2\t", RangeSpec{1, 2}},
      {"bytes=1-2,", RangeSpec{1, 2}},     // empty list elements do not count
      {"bytes=, ,1-2, ", RangeSpec{1, 2}},
      {"bytes=007-010", RangeSpec{7, 10}}, // leading zeros are digits like any other
      // Numbers past 64 bits saturate: such a first byte lies past every file, such a
      // last byte or suffix reaches to the file's edge.
      {"bytes=99999999999999999999-", RangeSpec{kMax, kNone}},
      {"bytes=0-99999999999999999999", RangeSpec{0, kMax}},
      {"bytes=-99999999999999999999", RangeSpec{kNone, kMax}},
      {"bytes=9223372036854775807-", RangeSpec{kMax, kNone}},
      {"bytes=9223372036854775806-9223372036854775807", RangeSpec{kMax - 1, kMax}},
      // Ignored: several ranges, other units, and everything that does not parse.
      {"bytes=0-1,5-6", kNone},
      {"bytes=0-1, 0-1", kNone},
      {"bytes=-1,0-", kNone},
      {"items=0-1", kNone},
      {"bytes 0-1", kNone},
      {"bytes =0-1", kNone},
      {"bytes:0-1", kNone},
      {"bytes=", kNone},
      {"bytes=,", kNone},
      {"bytes=-", kNone},
      {"bytes=5", kNone},
      {"bytes=5-4", kNone},  // last before first
      {"bytes=1 - 2", kNone},
      {"bytes=1- 2", kNone},
      {"bytes=+1-2", kNone},
      {"bytes=-+2", kNone},
      {"bytes=--2", kNone},
      {"bytes=1-2-3", kNone},
      {"bytes=0x10-", kNone},
      {"bytes=1.5-2", kNone},
      {"bytes=a-b", kNone},
      {"bytes=0-1;x", kNone},
      {"", kNone},
      {"=0-1", kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_range(c.value), c.range) << c.value;
  }
}

TEST(ByteRange, FittingToTheLength) {
  struct Case {
    RangeSpec range;
    std::int64_t length;
    FittedRange fitted;
  };
  const Case cases[] = {
      {{0, 499}, 1000, {Fit::kPart, 0, 499}},
      {{0, 0}, 1000, {Fit::kPart, 0, 0}},
      {{999, 999}, 1000, {Fit::kPart, 999, 999}},    // the last byte alone
      {{999, kNone}, 1000, {Fit::kPart, 999, 999}},
      {{kNone, 1}, 1000, {Fit::kPart, 999, 999}},
      {{500, kNone}, 1000, {Fit::kPart, 500, 999}},
      {{500, 5000}, 1000, {Fit::kPart, 500, 999}},   // a last byte past the end is cut to it
      {{0, kMax}, 1000, {Fit::kPart, 0, 999}},
      {{kNone, 300}, 1000, {Fit::kPart, 700, 999}},
      {{kNone, 1000}, 1000, {Fit::kPart, 0, 999}},
      {{kNone, 5000}, 1000, {Fit::kPart, 0, 999}},   // a suffix longer than the file is all of it
      {{kNone, kMax}, 1000, {Fit::kPart, 0, 999}},
      {{0, kNone}, 1, {Fit::kPart, 0, 0}},
      {{1000, kNone}, 1000, {Fit::kUnsatisfiable, 0, 0}},  // the first byte at the end
      {{1000, 1000}, 1000, {Fit::kUnsatisfiable, 0, 0}},
      {{kMax, kNone}, 1000, {Fit::kUnsatisfiable, 0, 0}},
      {{kNone, 0}, 1000, {Fit::kUnsatisfiable, 0, 0}},     // an empty suffix
      {{0, 0}, 0, {Fit::kWhole, 0, 0}},                    // an empty file has no ranges
      {{kNone, 5}, 0, {Fit::kWhole, 0, 0}},
      {{kNone, 0}, 0, {Fit::kWhole, 0, 0}},
      {{5, kNone}, 0, {Fit::kWhole, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_range(c.range, c.length), c.fitted)
        << c.range.first.value_or(-1) << "-" << c.range.last.value_or(-1) << " of " << c.length;
  }
}

TEST(ByteRange, IfRangeValues) {
  const std::string tag = "5f1d7a2b9c8e4f0012345678_abc";
  struct Case {
    std::string value;
    bool current;
  };
  const Case cases[] = {
      {tag, true},
      {"\"" + tag + "\"", true},
      {" " + tag + " ", true},
      {"W/\"" + tag + "\"", false},  // a weak tag never matches in If-Range
      {"W/" + tag, false},
      {"5F1D7A2B9C8E4F0012345678_abc", false},  // strong comparison is exact
      {tag + "x", false},
      {"\"" + tag, false},
      {"Thu, 01 Jan 2026 00:00:00 GMT", false},  // dates are never current
      {"", false},
      {"*", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(if_range_current(c.value, tag), c.current) << c.value;
  }
  EXPECT_TRUE(if_range_current("5f1d7a2b9c8e4f0012345678_", "5f1d7a2b9c8e4f0012345678_"));
  EXPECT_FALSE(if_range_current("", ""));
}

TEST(ByteRange, ContentRangeTexts) {
  EXPECT_EQ(content_range(0, 0, 1), "bytes 0-0/1");
  EXPECT_EQ(content_range(700, 999, 1000), "bytes 700-999/1000");
  EXPECT_EQ(unsatisfied_content_range(1000), "bytes */1000");
}

}  // namespace
}  // namespace vandrel::http
