/*
 * Chooses the protective header fields of a delivery from its content type and file name. The type
 * is first reduced to its lower-case essence, then matched against a fixed list and the XML
 * suffix. A match adds the sandbox and a disposition whose file name is percent-encoded byte by
 * byte. The functions share no mutable state.
 */
#include "web/upload_safety.h"

#include <array>

namespace vandrel::web {
namespace {

constexpr std::array<std::string_view, 6> kDocumentTypes = {
    "text/html", "application/xhtml+xml", "text/xml", "application/xml", "text/xsl", "application/xslt+xml"};
constexpr std::string_view kXmlSuffix = "+xml";

// Gives "text/html" for " Text/HTML ; charset=utf-8".
std::string lower_essence(std::string_view type) {
  const std::size_t semicolon = type.find(';');
  type = type.substr(0, semicolon);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string essence(type);
  for (char& c : essence) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return essence;
}

// RFC 5987's attr-char: the bytes that stand for themselves in an ext-value.
bool is_attr_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // The single quote and the percent sign are absent, since they delimit and escape within an
  // ext-value.
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool runs_in_browser(std::string_view content_type) {
  const std::string essence = lower_essence(content_type);
  for (std::string_view type : kDocumentTypes) {
    if (essence == type) return true;
  }
  // The strict size test requires something before the suffix: "image/svg+xml" matches, a bare
  // "+xml" does not.
  return essence.size() > kXmlSuffix.size() && essence.ends_with(kXmlSuffix);
}

std::string attachment_disposition(std::string_view file_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (file_name.empty()) return "attachment";
  std::string value = "attachment; filename*=UTF-8''";
  for (char c : file_name) {
    // Where char is signed, a byte above 0x7F would be negative and its shift would index outside
    // kHex; unsigned, 0xC3 becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (is_attr_char(byte)) {
      value += c;
      continue;
    }
    value += '%';
    value += kHex[byte >> 4];
    value += kHex[byte & 0xF];
  }
  return value;
}

void set_upload_safety_headers(Response& response, std::string_view content_type, std::string_view file_name) {
  response.set_header("X-Content-Type-Options", "nosniff");
  if (!runs_in_browser(content_type)) return;
  response.set_header("Content-Security-Policy", "sandbox");
  response.set_header("Content-Disposition", attachment_disposition(file_name));
}

}  // namespace vandrel::web
