/*
 * Turns the text of a key file into a LinkKeys, or into an error that gives the line number and
 * the cause. parse_link_keys walks the text line by line, has read_key_line split, decode and
 * check each line that holds a key, and gathers the results in a plain vector. A LinkKeys wipes
 * its key bytes on destruction but the vector does not, so the failing paths wipe by hand or move
 * the vector into a LinkKeys first.
 */
#include "web/link_keys.h"

#include <openssl/crypto.h>

#include "common/base64.h"

namespace vandrel::web {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

Error line_fault(std::size_t number, std::string_view cause) {
  return Error{"line " + std::to_string(number) + ": " + std::string(cause)};
}

// The key of one line that is neither blank nor a comment.
Result<LinkKey> read_key_line(std::string_view line, std::size_t number) {
  std::size_t blank = 0;
  while (blank < line.size() && !is_blank(line[blank])) ++blank;
  const std::string_view name = line.substr(0, blank);
  const std::string_view key_text = trimmed(line.substr(blank));
  if (key_text.empty()) return line_fault(number, "not a line of \"<name> <key>\"");
  // A blank inside the trimmed key text means a third word, as in "main AAAA old"; the line is
  // refused rather than its rest ignored.
  for (char c : key_text) {
    if (is_blank(c)) return line_fault(number, "not a line of \"<name> <key>\"");
  }
  if (!is_link_key_name(name)) return line_fault(number, "a key name must be 1 to 32 characters of A-Z a-z 0-9 _ -");
  std::optional<std::string> bytes = decode_base64(key_text);
  if (!bytes) return line_fault(number, "the key of \"" + std::string(name) + "\" is not standard base64");
  if (bytes->size() < kShortestLinkKey) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return line_fault(number, "the key of \"" + std::string(name) + "\" is shorter than 32 bytes");
  }
  return LinkKey{std::string(name), std::move(*bytes)};
}

}  // namespace

LinkKeys::~LinkKeys() {
  for (LinkKey& key : keys_) OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
}

int LinkKeys::find(std::string_view name) const {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

bool is_link_key_name(std::string_view name) {
  if (name.empty() || name.size() > kLinkKeyNameLimit) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

Result<LinkKeys> parse_link_keys(std::string_view text) {
  LinkKeys keys({});
  std::vector<LinkKey> read;
  std::size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines count too, so a reported number matches the file.
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    // A last line without a newline takes all that is left, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    Result<LinkKey> key = read_key_line(line, number);
    if (!key) {
      // The vector itself would free the bytes unwiped; moved into `keys`, they are wiped by its
      // destructor on return.
      keys = LinkKeys(std::move(read));  // wipes the keys read so far
      return key.error();
    }
    for (const LinkKey& earlier : read) {
      if (earlier.name == key->name) {
        // This key is not in `read` yet, so moving the vector would miss it.
        OPENSSL_cleanse(key->bytes.data(), key->bytes.size());
        keys = LinkKeys(std::move(read));
        return line_fault(number, "a second key named \"" + key->name + "\"");
      }
    }
    read.push_back(std::move(*key));
  }
  if (read.empty()) return Error{"holds no key"};
  return LinkKeys(std::move(read));
}

}  // namespace vandrel::web
