// Types by file name: reading a mime.types file and looking up an extension.
#include "web/types_by_name.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "http/media_type.h"

namespace vandrel::web {
namespace {

constexpr char kComment = '#';

// Owns the table that types_by_name() hands out as a raw pointer. Replacing it drops this
// reference, so an earlier pointer stays valid only while another owner holds the old table; no
// lock guards the swap.
std::shared_ptr<const TypesByName> process_types;

// The carriage return counts as blank, so a file with CRLF line ends doesn't leave one stuck to
// the last extension of a line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The next blank-separated word of `line`, consumed; empty at the line's end.
std::string_view next_word(std::string_view& line) {
  std::size_t start = 0;
  while (start < line.size() && is_blank(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !is_blank(line[end])) ++end;
  const std::string_view word = line.substr(start, end - start);
  line.remove_prefix(end);
  return word;
}

}  // namespace

Result<TypesByName> TypesByName::read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read " + path + ": " + std::strerror(errno)};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error{"cannot read " + path + ": " + std::strerror(errno)};
  auto types = parse(text.str());
  if (!types) return Error{path + ": " + types.error().message};
  return types;
}

Result<TypesByName> TypesByName::parse(std::string_view text) {
  TypesByName types;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // On a last line without a newline, `end` is npos and substr takes all that remains.
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = line.substr(0, line.find(kComment));
    const std::string_view type = next_word(line);
    if (type.empty() || !http::valid_media_type(type)) continue;
    for (std::string_view extension = next_word(line); !extension.empty(); extension = next_word(line)) {
      // try_emplace leaves an existing entry alone: after "text/plain TXT", a later "text/x-log
      // txt log" adds only "log".
      types.types_.try_emplace(ascii_lower(extension), type);
    }
  }
  if (types.types_.empty()) return Error{"holds no type for any file name extension"};
  return types;
}

std::string_view TypesByName::type_of(std::string_view file_name) const {
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  const std::string_view base = file_name.substr(file_name.rfind('/') + 1);
  const std::size_t dot = base.rfind('.');
  // A name that only begins with a dot (".profile") has no extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return {};
  // Keys were lowered by parse(), so the lookup must lower too: "a/b.tar.GZ" looks for "gz".
  const auto found = types_.find(ascii_lower(base.substr(dot + 1)));
  // The view points into this table's own string and must not outlive the table.
  return found == types_.end() ? std::string_view{} : std::string_view(found->second);
}

void set_types_by_name(std::shared_ptr<const TypesByName> types) { process_types = std::move(types); }

const TypesByName* types_by_name() { return process_types.get(); }

}  // namespace vandrel::web
