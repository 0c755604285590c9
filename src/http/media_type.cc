// Media types: the grammar of RFC 9110, 8.3.1 (media-type = type "/" subtype
// parameters), on top of the field-value check of header_name.h.
#include "http/media_type.h"

#include "http/header_name.h"

namespace vandrel::http {
namespace {

constexpr unsigned char kDelete = 0x7F;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// qdtext and the byte after a backslash: a blank, a visible character or obs-text;
// the field-value check has already refused every other byte.
bool is_quotable(char c) { return static_cast<unsigned char>(c) != kDelete; }

// A reader of the text left, one grammar piece at a time.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool at_end() const { return rest_.empty(); }

  void skip_blanks() {
    while (!rest_.empty() && is_blank(rest_.front())) rest_.remove_prefix(1);
  }

  bool next_is(char c) const { return !rest_.empty() && rest_.front() == c; }

  bool take(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  bool take_token() {
    std::size_t length = 0;
    while (length < rest_.size() && is_token_char(rest_[length])) ++length;
    rest_.remove_prefix(length);
    return length > 0;
  }

  // A quoted string, its quotes and backslash escapes included.
  bool take_quoted_string() {
    if (!take('"')) return false;
    while (!rest_.empty()) {
      const char c = rest_.front();
      rest_.remove_prefix(1);
      if (c == '"') return true;
      if (c == '\\') {
        if (rest_.empty() || !is_quotable(rest_.front())) return false;
        rest_.remove_prefix(1);
      } else if (!is_quotable(c)) {
        return false;
      }
    }
    return false;
  }

 private:
  std::string_view rest_;
};

// parameters = *( OWS ";" OWS [ parameter ] ); parameter = name "=" value.
bool take_parameters(Cursor& cursor) {
  while (true) {
    cursor.skip_blanks();
    if (cursor.at_end()) return true;
    if (!cursor.take(';')) return false;
    cursor.skip_blanks();
    if (cursor.at_end()) return true;
    if (cursor.next_is(';')) continue;  // an empty parameter
    if (!cursor.take_token() || !cursor.take('=')) return false;
    if (!cursor.take_token() && !cursor.take_quoted_string()) return false;
  }
}

}  // namespace

bool valid_media_type(std::string_view text) {
  if (!valid_header_value(text)) return false;
  Cursor cursor(text);
  cursor.skip_blanks();
  if (!cursor.take_token() || !cursor.take('/') || !cursor.take_token()) return false;
  return take_parameters(cursor);
}

}  // namespace vandrel::http
