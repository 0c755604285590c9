// Path cleaning, redirect texts and percent decoding of request paths.
#include "http/path_clean.h"

namespace vandrel::http {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr unsigned char kFirstNonAscii = 0x80;

// Appends `segment` to the cleaned path `out`, which holds "/"-led segments.
void append_segment(std::string& out, std::string_view segment) {
  if (segment.empty() || segment == ".") {
    return;
  }
  if (segment == "..") {
    // Drops the last segment; at the root there is none, and ".." stays there.
    out.resize(out.empty() ? 0 : out.rfind('/'));
    return;
  }
  out += '/';
  out += segment;
}

void append_escape(std::string& out, unsigned char byte) {
  out += '%';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `c` may stand unescaped in a URL path: unreserved characters, and the
// reserved ones that a path may hold, all but '?' which would start the query.
bool is_path_char(unsigned char c) {
  static constexpr std::string_view kPathMarks = "-_.~$&+,/:;=@";
  return is_alnum(c) || kPathMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string clean_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    append_segment(out, path.substr(start, end - start));
    start = end + 1;
  }
  if (out.empty()) {
    return "/";
  }
  if (path.back() == '/') {
    out += '/';
  }
  return out;
}

std::string redirect_location(std::string_view cleaned_path, std::string_view raw_query) {
  std::string out;
  for (unsigned char c : cleaned_path) {
    if (is_path_char(c)) {
      out += static_cast<char>(c);
    } else {
      append_escape(out, c);
    }
  }
  if (raw_query.empty()) {
    return out;
  }
  out += '?';
  for (unsigned char c : raw_query) {
    if (c >= kFirstNonAscii) {
      append_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string redirect_body(std::string_view location) {
  std::string out = "<a href=\"";
  for (char c : location) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c; break;
    }
  }
  out += "\">Moved Permanently</a>.\n\n";
  return out;
}

Result<std::string> percent_decode_path(std::string_view raw_path) {
  std::string out;
  out.reserve(raw_path.size());
  for (size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] != '%') {
      out += raw_path[i];
      continue;
    }
    int high = i + 1 < raw_path.size() ? hex_value(raw_path[i + 1]) : -1;
    int low = i + 2 < raw_path.size() ? hex_value(raw_path[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return Error{"invalid URL escape \"" + std::string(raw_path.substr(i, 3)) + "\""};
    }
    out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return out;
}

}  // namespace vandrel::http
