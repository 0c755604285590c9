#include "common/base64.h"

#include <array>
#include <cstdint>

namespace vandrel {
namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kNotInAlphabet = 0xFF;
constexpr std::size_t kGroupChars = 4;
constexpr std::size_t kBitsPerChar = 6;
constexpr std::size_t kBitsPerByte = 8;

constexpr std::array<std::uint8_t, 256> standard_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kStandardAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> kStandardValues = standard_values();

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // Padding fills the last group to four characters, and only that group.
  if (text.size() % kGroupChars == 0 && !text.empty()) {
    std::size_t pads = 0;
    while (pads < 2 && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  }
  // One character of a group holds six bits: less than a byte.
  if (text.size() % kGroupChars == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() * kBitsPerChar / kBitsPerByte);
  std::uint32_t bits = 0;
  std::size_t held = 0;
  for (char c : text) {
    const std::uint8_t value = kStandardValues[static_cast<unsigned char>(c)];
    if (value == kNotInAlphabet) return std::nullopt;
    bits = (bits << kBitsPerChar) | value;
    held += kBitsPerChar;
    if (held >= kBitsPerByte) {
      held -= kBitsPerByte;
      bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  if ((bits & ((1U << held) - 1)) != 0) return std::nullopt;
  return bytes;
}

std::string encode_base64url(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() * kBitsPerByte + kBitsPerChar - 1) / kBitsPerChar);
  std::uint32_t bits = 0;
  std::size_t held = 0;
  for (char c : bytes) {
    bits = (bits << kBitsPerByte) | static_cast<unsigned char>(c);
    held += kBitsPerByte;
    while (held >= kBitsPerChar) {
      held -= kBitsPerChar;
      text.push_back(kUrlAlphabet[(bits >> held) & 0x3F]);
    }
  }
  if (held > 0) text.push_back(kUrlAlphabet[(bits << (kBitsPerChar - held)) & 0x3F]);
  return text;
}

}  // namespace vandrel
