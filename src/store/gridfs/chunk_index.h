// The chunk index `n` of a chunk document, read by one rule wherever a chunk's
// place is judged: the download stream's check of each chunk, the check of the
// batches that the chunk cache may keep, and a cache reader that passes over the
// chunks before its first in a batch.
//
// Writers of GridFS files store `n` as a 32-bit integer. A 64-bit integer counts by
// its low 32 bits, read as a signed number, so that an index written wide still
// finds its chunk; a double, even a whole one, is no chunk index, nor is any other
// type.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace vandrel::store {

inline constexpr std::string_view kElementNotFound = "element not found";
inline constexpr std::string_view kChunkIndexNotInteger = "chunk field 'n' is not an integer";

// The chunk index of `chunk`; a failure of the file's own when it has no `n`
// (kElementNotFound) or one that is no integer (kChunkIndexNotInteger).
Result<std::int32_t> read_chunk_index(const bson_t* chunk);

}  // namespace vandrel::store
