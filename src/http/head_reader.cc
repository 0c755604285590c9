// The head is looked for only within the header limit plus its read-ahead; the
// bytes after it (a body, or the next request) stay in the reader.
#include "http/head_reader.h"

#include <algorithm>

#include "http/connection_reader.h"

namespace vandrel::http {
namespace {

constexpr std::size_t kHeadReadLimit = kHeaderLimit + kHeaderReadAhead;

}  // namespace

std::size_t head_length(std::string_view bytes) {
  if (bytes.starts_with("\r\n")) return 2;
  if (bytes.starts_with("\n")) return 1;
  for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n', lf + 1)) {
    const std::string_view next = bytes.substr(lf + 1);
    if (next.starts_with("\n")) return lf + 2;
    if (next.starts_with("\r\n")) return lf + 3;
  }
  return 0;
}

bool has_lone_carriage_return(std::string_view bytes) {
  for (std::size_t cr = bytes.find('\r'); cr != std::string_view::npos; cr = bytes.find('\r', cr + 1)) {
    if (cr + 1 < bytes.size() && bytes[cr + 1] != '\n') return true;
  }
  return false;
}

HeadBytes examine_head(std::string_view buffered) {
  const std::string_view window = buffered.substr(0, kHeadReadLimit);
  if (const std::size_t length = head_length(window); length > 0) return {HeadBytes::End::kComplete, length};
  if (has_lone_carriage_return(window)) return {HeadBytes::End::kMalformed};
  if (buffered.size() >= kHeadReadLimit) return {HeadBytes::End::kTooLarge};
  return {HeadBytes::End::kIncomplete, std::min(kHeadReadLimit - buffered.size(), ConnectionReader::kReadBufferSize)};
}

}  // namespace vandrel::http
