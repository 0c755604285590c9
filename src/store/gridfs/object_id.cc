// Hexadecimal text of ObjectIds. The length is checked before any character, so a
// text of the wrong length always gets the length failure.
#include "store/gridfs/object_id.h"

#include <optional>

namespace vandrel::store {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// An empty result marks a character that is no digit, since 0 is itself a valid value.
std::optional<std::uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

Result<ObjectId> read_object_id(std::string_view text) {
  if (text.size() != ObjectId::kHexLength) return Error{std::string(kInvalidObjectIdLength)};
  ObjectId id;
  for (std::size_t i = 0; i < ObjectId::kSize; ++i) {
    const auto high = hex_value(text[2 * i]);
    const auto low = hex_value(text[2 * i + 1]);
    if (!high || !low) {
      // The high digit is judged first, so the leftmost bad character of the pair is named: with i
      // = 3, a good high and a bad low digit give position 7.
      const std::size_t at = high ? 2 * i + 1 : 2 * i;
      return Error{"the provided hex string has a character that is not a hexadecimal digit at position " +
                   std::to_string(at)};
    }
    // The first digit fills the upper four bits: "4f" gives 4 << 4 | 15 = 79.
    id.bytes[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return id;
}

std::string to_hex(const ObjectId& id) {
  std::string text;
  text.reserve(ObjectId::kHexLength);
  for (const std::uint8_t byte : id.bytes) {
    // The upper half goes first, as read_object_id expects, and a small byte keeps its leading
    // zero: 5 becomes "05".
    text.push_back(kHexDigits[byte >> 4]);
    text.push_back(kHexDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace vandrel::store
