// Byte ranges (RFC 9110, section 14): reading a Range field, fitting its one range
// to a file's length, judging If-Range, and writing Content-Range.
//
// Pure functions on texts and numbers: they know nothing of the store or of any
// handler. Only the forms that clients send for seeking and resuming are served:
// one range of the unit "bytes". Everything else reads as "no range", which a
// server may always answer with the whole representation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::http {

// One range as the client wrote it. With `first` set it is "first-last" (last
// absent: to the end); without it, it is the suffix "-last": the last `last` bytes.
// Numbers too large for 64 bits are held as kRangeNumberMax, which no file reaches.
struct RangeSpec {
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;

  bool operator==(const RangeSpec&) const = default;
};

inline constexpr std::int64_t kRangeNumberMax = INT64_MAX;

// The one range that a Range field value asks for, or nothing when the field is
// to be ignored: it does not parse, names a unit other than "bytes", or asks for
// more than one range. Blanks around the range and empty list elements are allowed,
// as in any list-valued field.
std::optional<RangeSpec> read_range(std::string_view value);

// A range fitted to a file of `length` bytes.
struct FittedRange {
  enum class Fit {
    kPart,           // send bytes first..last (both included)
    kUnsatisfiable,  // 416: no byte of the range lies in the file
    kWhole,          // ignore the range (an empty file has no ranges to serve)
  };
  Fit fit = Fit::kWhole;
  std::int64_t first = 0;
  std::int64_t last = 0;

  bool operator==(const FittedRange&) const = default;
};

FittedRange fit_range(const RangeSpec& range, std::int64_t length);

// Whether an If-Range value names the current representation, whose entity tag is
// `current_tag` (sent without quotes). Only a strong match counts: the tag itself,
// bare or in double quotes. A weak tag and a date never do (no Last-Modified is
// ever sent, so no date can be known to be current).
bool if_range_current(std::string_view value, std::string_view current_tag);

// "bytes first-last/length" for a 206, and "bytes */length" for a 416.
std::string content_range(std::int64_t first, std::int64_t last, std::int64_t length);
std::string unsatisfied_content_range(std::int64_t length);

}  // namespace vandrel::http
