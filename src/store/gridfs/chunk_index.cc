// The chunk index of a chunk document: its 32-bit or 64-bit integer `n`.
#include "store/gridfs/chunk_index.h"

#include <string>

#include "store/gridfs/file_record.h"

namespace vandrel::store {
namespace {

constexpr const char* kChunkIndexKey = "n";

}  // namespace

Result<std::int32_t> read_chunk_index(const bson_t* chunk) {
  bson_iter_t field;
  if (!bson_iter_init_find(&field, chunk, kChunkIndexKey)) return file_failure(kElementNotFound);
  if (BSON_ITER_HOLDS_INT32(&field)) return bson_iter_int32(&field);
  if (BSON_ITER_HOLDS_INT64(&field)) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bson_iter_int64(&field)));
  }
  return file_failure(kChunkIndexNotInteger);
}

}  // namespace vandrel::store
