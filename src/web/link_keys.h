// link_keys: the keys that sign links, read from the key file. Each line of the file
// is "<name> <key>": a name of 1 to 32 characters from [A-Za-z0-9_-] and a key in
// standard base64 of at least 32 bytes. Blank lines and lines that start with "#"
// are ignored; several keys may be listed, so that a new key can sign links while
// the links of the old one still run out. A key's bytes are never part of a message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vandrel::web {

inline constexpr std::size_t kLinkKeyNameLimit = 32;
inline constexpr std::size_t kShortestLinkKey = 32;

struct LinkKey {
  std::string name;
  std::string bytes;
};

class LinkKeys {
 public:
  explicit LinkKeys(std::vector<LinkKey> keys) : keys_(std::move(keys)) {}
  // The key bytes are wiped as the keys go.
  ~LinkKeys();
  LinkKeys(LinkKeys&&) = default;
  LinkKeys& operator=(LinkKeys&&) = default;
  LinkKeys(const LinkKeys&) = delete;
  LinkKeys& operator=(const LinkKeys&) = delete;

  // The index of the key of that name, or -1.
  int find(std::string_view name) const;
  const LinkKey& at(int index) const { return keys_[static_cast<std::size_t>(index)]; }
  std::size_t size() const { return keys_.size(); }

 private:
  std::vector<LinkKey> keys_;
};

// Whether `name` may name a key: 1 to 32 characters from [A-Za-z0-9_-].
bool is_link_key_name(std::string_view name);

// The keys of a key file's text; the failure names the line and the cause ("line 3:
// a key shorter than 32 bytes") but never holds the line's text. An empty file, or
// one of comments alone, is a failure too, and so are two keys of the same name.
Result<LinkKeys> parse_link_keys(std::string_view text);

}  // namespace vandrel::web
