// Entity tags: the id of a file in lower-case hexadecimal, one "_", and its stored
// digest, with no quotation marks. Clients hand them back in If-None-Match.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/gridfs/object_id.h"

namespace vandrel::web {

// The tag that a delivery of the file `id` with the digest `md5` carries.
std::string entity_tag(std::string_view id, std::string_view md5);

// The file id and digest that an If-None-Match value names, or nothing when it
// names none that can revalidate: the value must be one tag with exactly one "_"
// whose id piece is an ObjectId. A leading W/ and enclosing double quotes (the
// standard's form of a tag, which clients and caches may send) are taken off first.
struct TagPieces {
  store::ObjectId id;
  std::string digest;
};
std::optional<TagPieces> read_if_none_match(std::string_view value);

}  // namespace vandrel::web
