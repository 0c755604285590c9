// Finding the file record: the find on fs.files, the two decodings of its document,
// and the check of the layout that its chunks are read by.
#include "store/gridfs/file_record.h"

#include <cmath>
#include <limits>
#include <utility>

#include "store/gridfs/files_find.h"
#include "store/session/mongo_handles.h"

namespace vandrel::store {
namespace {

// The fs.files document whose _id is `id`. No limit and no sort: _id is unique, and
// only the first document would be used anyway.
Result<BsonHandle> find_document(const Bucket& bucket, const Scope& scope, const ObjectId& id) {
  const bson_oid_t oid = to_bson_oid(id);
  Bson filter;
  BSON_APPEND_OID(filter.get(), kFileIdKey, &oid);
  auto found = find_first_file_document(bucket, scope, filter.get(), nullptr);
  if (!found) return found.error();
  if (!*found) return file_failure(kFileNotFound);
  return std::move(**found);
}

// The number of chunks the file's length and chunk size call for, rounded up.
// It is computed in floating point, as GridFS readers do, and must fit the 32-bit
// chunk index. Documents with a negative length or a chunk size of 0 or less break
// the layout; they are refused here rather than divided by.
Result<std::int32_t> chunk_count_of(const FileDescription& description) {
  if (description.length < 0) return file_failure(kNegativeLength);
  if (description.chunk_size <= 0) return file_failure(kChunkSizeNotPositive);
  const double count =
      std::ceil(static_cast<double>(description.length) / static_cast<double>(description.chunk_size));
  if (count > static_cast<double>(std::numeric_limits<std::int32_t>::max())) return file_failure(kTooManyChunks);
  return static_cast<std::int32_t>(count);
}

}  // namespace

Error file_failure(std::string_view text) { return Error{std::string(text), Fault::kSubject}; }

Result<std::shared_ptr<const FileRecord>> find_file_record(const Bucket& bucket, const Scope& scope,
                                                           const ObjectId& id) {
  auto document = find_document(bucket, scope, id);
  if (!document) return document.error();
  auto description = decode_file_description(document->get());
  if (!description) return file_failure(std::string(kDecodeFilePrefix) + description.error().message);

  auto record = std::make_shared<FileRecord>();
  // A file without content has no chunks to lay out: its chunk size, even its
  // absence, does not matter.
  if (description->length != 0) {
    if (!description->has_chunk_size) return file_failure(kNoChunkSize);
    auto chunk_count = chunk_count_of(*description);
    if (!chunk_count) return chunk_count.error();
    // files_id must equal the stored _id exactly, whatever its type.
    if (!description->id) return file_failure(kNoFileId);
    record->chunk_count = *chunk_count;
  }
  const bson_t* stored = document->get();
  record->document.assign(reinterpret_cast<const char*>(bson_get_data(stored)), stored->len);
  record->file = decode_file_record(stored);
  record->description = std::move(*description);
  return std::shared_ptr<const FileRecord>(std::move(record));
}

}  // namespace vandrel::store
