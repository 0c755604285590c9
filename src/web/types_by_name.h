// Types by file name: the media types that a mime.types file gives to file name
// extensions, for files stored without a type of their own.
//
// The file's format is the usual one (Debian's /etc/mime.types from media-types):
// one type a line followed by its extensions, separated by blanks; "#" starts a
// comment, and a type without extensions names none.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace vandrel::web {

class TypesByName {
 public:
  // Reads the mime.types file at `path`. A file that cannot be read, or that gives
  // no extension a type, is a failure whose text says so. A line whose type could
  // not go out as a Content-Type is passed over; the first line that names an
  // extension gives it its type.
  static Result<TypesByName> read_file(const std::string& path);
  // The same, of the file's text.
  static Result<TypesByName> parse(std::string_view text);

  // The type of a file named `file_name`, by the extension after the last "." of
  // its last segment, in any case; empty when it has none or the file names none.
  std::string_view type_of(std::string_view file_name) const;

  std::size_t size() const { return types_.size(); }

 private:
  std::unordered_map<std::string, std::string> types_;  // lower-case extension -> type
};

// The types by name that file answers use: none unless start-up set them (before
// the HTTP service starts; only read afterwards).
void set_types_by_name(std::shared_ptr<const TypesByName> types);
const TypesByName* types_by_name();

}  // namespace vandrel::web
