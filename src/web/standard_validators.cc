// The standard validators: the tag list of If-None-Match is read member by member;
// dates are compared in whole seconds.
#include "web/standard_validators.h"

#include "http/byte_range.h"
#include "http/http_date.h"
#include "http/field_tokens.h"
#include "http/http_date_read.h"

namespace vandrel::web {
namespace {

constexpr std::int64_t kMillisecondsPerSecond = 1000;
// The seconds of 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: an HTTP date writes
// its year in four digits, so an upload date outside them has no Last-Modified.
constexpr std::int64_t kFirstDateSecond = -62167219200;
constexpr std::int64_t kLastDateSecond = 253402300799;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The request's fields named `name`, joined into one list as RFC 9110 allows a
// list field to be split; none when there is no such field.
std::optional<std::string> joined_fields(const http::Request& request, std::string_view name) {
  std::optional<std::string> joined;
  for (const http::HeaderField& field : request.fields) {
    if (!http::equal_fold(field.name, name)) continue;
    if (joined) {
      joined->append(", ").append(field.value);
    } else {
      joined = std::string(field.value);
    }
  }
  return joined;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string quoted_tag(std::string_view tag) {
  std::string quoted;
  quoted.reserve(tag.size() + 2);
  quoted.append("\"").append(tag).append("\"");
  return quoted;
}

std::optional<std::int64_t> last_modified_seconds(const FileValidators& file) {
  if (!file.upload_date_ms) return std::nullopt;
  const std::int64_t ms = *file.upload_date_ms;
  // Toward the earlier second also before 1970, where division rounds up.
  const std::int64_t seconds = ms / kMillisecondsPerSecond - (ms % kMillisecondsPerSecond < 0 ? 1 : 0);
  if (seconds < kFirstDateSecond || seconds > kLastDateSecond) return std::nullopt;
  return seconds;
}

std::optional<std::string> last_modified_date(const FileValidators& file) {
  const auto seconds = last_modified_seconds(file);
  if (!seconds) return std::nullopt;
  return http::http_date_of_seconds(*seconds);
}

bool none_match_holds(std::string_view value, std::string_view tag) {
  if (trim(value) == "*") return true;
  std::string_view rest = value;
  while (true) {
    while (!rest.empty() && (is_blank(rest.front()) || rest.front() == ',')) rest.remove_prefix(1);
    if (rest.empty()) return false;
    if (rest.starts_with("W/")) rest.remove_prefix(2);
    if (rest.empty()) return false;
    std::string_view opaque;
    if (rest.front() == '"') {
      // A quoted tag ends at the next double quote; it may hold commas.
      const auto close = rest.find('"', 1);
      if (close == std::string_view::npos) return false;
      opaque = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
    } else {
      // A bare tag, as the tag went out without -validators standard: up to the next comma.
      const auto comma = rest.find(',');
      opaque = trim(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
    }
    if (!opaque.empty() && opaque == tag) return true;
    // Whatever follows a member up to the next comma is not part of it.
    const auto comma = rest.find(',');
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
  }
}

bool not_modified(const http::Request& request, const FileValidators& file) {
  if (const auto tags = joined_fields(request, "If-None-Match")) return none_match_holds(*tags, file.tag);
  const auto since = request.header("If-Modified-Since");
  const auto modified = last_modified_seconds(file);
  if (!since || !modified) return false;
  const auto date = http::read_http_date(*since);
  return date && *date >= *modified;
}

bool if_range_holds(std::string_view value, const FileValidators& file) {
  if (http::if_range_current(value, file.tag)) return true;
  const auto modified = last_modified_seconds(file);
  const auto date = http::read_http_date(value);
  return modified && date && *date == *modified;
}

}  // namespace vandrel::web
