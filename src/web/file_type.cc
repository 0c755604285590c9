// The media type of a file's answers: stored, by name, or left to sniffing.
#include "web/file_type.h"

#include "http/media_type.h"
#include "web/types_by_name.h"

namespace vandrel::web {

std::string file_content_type(const store::gridfsFile& file) {
  if (http::valid_media_type(file.Type)) return file.Type;
  if (const TypesByName* types = types_by_name()) return std::string(types->type_of(file.Name));
  return {};
}

}  // namespace vandrel::web
