/*
 * Turns a Range value into the byte positions to send and the Content-Range text that describes
 * them. read_range checks syntax alone, without knowing the file; fit_range then clamps its result
 * to the length and decides between part, whole and unsatisfiable. The first and last of a part
 * are both inclusive, as content_range writes them.
 */
#include "http/byte_range.h"

#include <algorithm>

#include "http/field_tokens.h"

namespace vandrel::http {
namespace {

constexpr std::string_view kBytesUnit = "bytes";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A run of decimal digits; a value past 64 bits is held as kRangeNumberMax. An
// empty or non-digit text is no number.
std::optional<std::int64_t> read_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined. Once at the maximum, the
    // value stays there, but the loop goes on so that a later non-digit is still refused.
    if (value > (kRangeNumberMax - digit) / 10) {
      value = kRangeNumberMax;
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

// One range of the field: "first-last", "first-" or "-suffix".
std::optional<RangeSpec> read_range_spec(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, dash);
  const std::string_view after = text.substr(dash + 1);
  if (before.empty()) {
    // A lone "-" is refused here, since read_number takes no empty text; "-0" passes and is left
    // to fit_range.
    auto suffix = read_number(after);
    if (!suffix) return std::nullopt;
    return RangeSpec{std::nullopt, suffix};
  }
  auto first = read_number(before);
  if (!first) return std::nullopt;
  if (after.empty()) return RangeSpec{first, std::nullopt};
  auto last = read_number(after);
  if (!last || *last < *first) return std::nullopt;
  return RangeSpec{first, last};
}

}  // namespace

std::optional<RangeSpec> read_range(std::string_view value) {
  value = trim_blanks(value);
  const auto equals = value.find('=');
  if (equals == std::string_view::npos || !equal_fold(value.substr(0, equals), kBytesUnit)) return std::nullopt;

  std::optional<RangeSpec> range;
  std::string_view rest = value.substr(equals + 1);
  for (;;) {
    const auto comma = rest.find(',');
    // Without a comma, the count is npos and the element is all that remains.
    const std::string_view element = trim_blanks(rest.substr(0, comma));
    if (!element.empty()) {
      if (range) return std::nullopt;  // a second range: several are not served
      range = read_range_spec(element);
      if (!range) return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return range;
}

FittedRange fit_range(const RangeSpec& range, std::int64_t length) {
  using Fit = FittedRange::Fit;
  if (length <= 0) return {Fit::kWhole, 0, 0};
  if (!range.first) {
    const std::int64_t suffix = range.last.value_or(0);
    if (suffix == 0) return {Fit::kUnsatisfiable, 0, 0};
    // With 1000 bytes, "-200" gives 800 to 999, and "-5000" is cut to the whole file, 0 to 999.
    return {Fit::kPart, length - std::min(suffix, length), length - 1};
  }
  if (*range.first >= length) return {Fit::kUnsatisfiable, 0, 0};
  // With 1000 bytes, "900-4999" ends at 999, as does "900-".
  const std::int64_t last = std::min(range.last.value_or(length - 1), length - 1);
  return {Fit::kPart, *range.first, last};
}

bool if_range_current(std::string_view value, std::string_view current_tag) {
  value = trim_blanks(value);
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  // W/"abc" keeps its quotes, as it starts with W, and so matches no bare tag abc.
  return !current_tag.empty() && value == current_tag;
}

std::string content_range(std::int64_t first, std::int64_t last, std::int64_t length) {
  return std::string(kBytesUnit) + " " + std::to_string(first) + "-" + std::to_string(last) + "/" +
         std::to_string(length);
}

std::string unsatisfied_content_range(std::int64_t length) {
  return std::string(kBytesUnit) + " */" + std::to_string(length);
}

}  // namespace vandrel::http
