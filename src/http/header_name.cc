// Header field names and values: canonical form, validity and cleaning.
#include "http/header_name.h"

#include <algorithm>

namespace vandrel::http {

namespace {

// The distance between an ASCII letter's lower-case and upper-case forms.
constexpr char kCaseDistance = 'a' - 'A';
constexpr unsigned char kDelete = 0x7F;

bool all_token_chars(std::string_view text) { return std::all_of(text.begin(), text.end(), is_token_char); }

// Takes an unsigned char so that bytes from 0x80 up pass; as negative signed chars they would
// compare below the space and be refused.
bool is_forbidden_in_value(unsigned char c) {
  return (c < ' ' && c != '\t') || c == kDelete;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool is_token_char(char c) {
  static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kTokenMarks.find(c) != std::string_view::npos;
}

std::string canonical_header_name(std::string_view name) {
  std::string out(name);
  // A name with any other byte, such as a space, comes back unchanged, not half converted.
  if (!all_token_chars(name)) {
    return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - kCaseDistance);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + kCaseDistance);
    }
    // A hyphen makes the next letter upper case and any other character ends that, so
    // "content-TYPE" becomes "Content-Type" and "x-1A" becomes "X-1a".
    upper = c == '-';
  }
  return out;
}

bool valid_header_name(std::string_view name) {
  // all_of holds for an empty range, so emptiness needs its own test.
  return !name.empty() && all_token_chars(name);
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return is_forbidden_in_value(static_cast<unsigned char>(c)); });
}

void append_clean_header_value(std::string& out, std::string_view value) {
  const auto blank_or_break = [](char c) { return is_blank(c) || c == '\r' || c == '\n'; };
  const auto first = std::find_if_not(value.begin(), value.end(), blank_or_break);
  const auto last = std::find_if_not(value.rbegin(), value.rend(), blank_or_break).base();
  // When the value is all blanks and breaks, first is its end and last its beginning: a reversed
  // range that append must not get.
  if (first >= last) return;
  // Marks where the new bytes begin, so that breaks already in out stay; "a\r\nb" is added with
  // two spaces in the middle.
  const std::size_t start = out.size();
  out.append(first, last);
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                  [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

std::string clean_header_value(std::string_view value) {
  std::string out;
  append_clean_header_value(out, value);
  return out;
}

}  // namespace vandrel::http
