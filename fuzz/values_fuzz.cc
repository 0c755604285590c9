// Fuzzes the readers of option values: integers (parse_int64) and durations
// (parse_duration, format_duration). A value that reads back is checked to
// round-trip through its written form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "app/options.h"
#include "check.h"
#include "common/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto integer = vandrel::parse_int64(text)) {
    auto decimal = vandrel::parse_int64(std::to_string(*integer));
    FUZZ_CHECK(decimal && *decimal == *integer);
  } else {
    const std::string& reason = integer.error().message;
    FUZZ_CHECK(reason == vandrel::kValueOutOfRange || reason == vandrel::kIntegerParseError);
  }

  if (auto duration = vandrel::parse_duration(text)) {
    auto written = vandrel::parse_duration(vandrel::format_duration(*duration));
    FUZZ_CHECK(written && *written == *duration);
  } else {
    FUZZ_CHECK(duration.error().message == vandrel::kDurationParseError);
  }

  // Every count of nanoseconds, the extremes included, is written in a form that
  // reads back to it.
  if (size >= sizeof(std::int64_t)) {
    std::int64_t nanoseconds = 0;
    std::memcpy(&nanoseconds, data, sizeof nanoseconds);
    auto written = vandrel::parse_duration(vandrel::format_duration(nanoseconds));
    FUZZ_CHECK(written && *written == nanoseconds);
  }
  return 0;
}
