// Content sniffing: the media type of a body that its handler did not label,
// from the body's first bytes, by the signature rules of the WHATWG MIME
// Sniffing Standard ("rules for identifying an unknown MIME type").
#pragma once

#include <cstddef>
#include <string_view>

namespace vandrel::http {

// At most this many leading bytes of a body take part in sniffing.
inline constexpr std::size_t kSniffLength = 512;

// The media type of a body that begins with `body_start`: the type of the first
// signature that matches, else "text/plain; charset=utf-8" for bytes that hold
// no binary data byte, else "application/octet-stream". Bytes past
// kSniffLength are ignored.
std::string_view sniff_content_type(std::string_view body_start);

}  // namespace vandrel::http
