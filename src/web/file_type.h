// The media type that a file's answers carry.
#pragma once

#include <string>

#include "store/gridfs/gridfs_file.h"

namespace vandrel::web {

// The file's stored type when it may go out as a Content-Type (valid_media_type);
// a stored type that may not is dropped, as if none were stored. Without one, the
// type that the types by name give the file's name, when they are set. Else empty:
// the type is then sniffed from the file's first bytes.
std::string file_content_type(const store::gridfsFile& file);

}  // namespace vandrel::web
