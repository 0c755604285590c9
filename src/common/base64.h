// base64: the standard alphabet (RFC 4648 section 4), read with or without its
// padding, and the URL-safe alphabet without padding (section 5), written. The key
// file holds keys in the first; a signed link carries its signature in the second.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// The bytes of standard base64 text, or nothing for a text that is not base64: a
// character outside the alphabet, a length that leaves a lone character, padding
// anywhere but at the end, or unused bits that are not zero (so that every byte
// string has one text only).
std::optional<std::string> decode_base64(std::string_view text);

// `bytes` in the URL-safe alphabet, without padding.
std::string encode_base64url(std::string_view bytes);

}  // namespace vandrel
