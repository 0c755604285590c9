/*
 * Copies the request line up to the question mark, then goes through the query between ampersands,
 * replacing the value of each "s" parameter and copying the other parts unchanged. A line without
 * a query comes back as it was.
 */
#include "observe/link_signature_mask.h"

namespace vandrel::observe {
namespace {

constexpr std::string_view kMask = "...";

}  // namespace

std::string mask_link_signature(std::string_view request_line) {
  // The target runs from after the method's blank to the blank before the version.
  const std::size_t target_start = request_line.find(' ');
  const std::size_t query_start = request_line.find('?', target_start == std::string_view::npos ? 0 : target_start);
  if (target_start == std::string_view::npos || query_start == std::string_view::npos) {
    return std::string(request_line);
  }
  std::size_t target_end = request_line.rfind(' ');
  // Without a version the last blank is the one before the target: in "GET /a?s=x" it is at 3,
  // before the question mark at 6, so the query runs to the end, 10, and its signature is still
  // masked.
  if (target_end <= query_start) target_end = request_line.size();
  std::string masked(request_line.substr(0, query_start + 1));
  std::size_t at = query_start + 1;
  while (at <= target_end) {
    std::size_t end = request_line.find('&', at);
    if (end == std::string_view::npos || end > target_end) end = target_end;
    const std::string_view part = request_line.substr(at, end - at);
    // Matches the start of a part, so "ts=1" is kept.
    if (part.starts_with("s=")) {
      masked += "s=";
      masked += kMask;
    } else {
      masked += part;
    }
    if (end < target_end) masked += '&';
    at = end + 1;
  }
  masked += request_line.substr(target_end);
  return masked;
}

}  // namespace vandrel::observe
