// The file record: the fs.files document of one file as the database returned it,
// and what is read from it, found with one query.
//
// A request finds the file record once and then decides, from it alone, what to
// deliver (the whole file, a part, or nothing); a download stream then reads the
// chunks of a span of that record (download_stream.h). Nothing downstream sends a
// second query on fs.files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/scope.h"
#include "store/gridfs/bucket.h"
#include "store/gridfs/gridfs_file.h"
#include "store/gridfs/object_id.h"

namespace vandrel::store {

// The failure texts of a file record that cannot be had: the file's own failures.
inline constexpr std::string_view kFileNotFound = "file with given parameters not found";
inline constexpr std::string_view kDecodeFilePrefix = "error decoding files collection document: ";
inline constexpr std::string_view kNoChunkSize = "files collection document does not contain a 'chunkSize' field";
inline constexpr std::string_view kNegativeLength = "files collection document has a negative 'length'";
inline constexpr std::string_view kChunkSizeNotPositive =
    "files collection document has a 'chunkSize' of 0 or less for a file with content";
inline constexpr std::string_view kTooManyChunks = "file has more chunks than a chunk index can count";
inline constexpr std::string_view kNoFileId = "files collection document has no '_id'";

struct FileRecord {
  // The document's bytes as stored. They name this version of the file: streams
  // share chunk reads only when they read the same bytes, so a file replaced under
  // the same _id never gets another version's chunks.
  std::string document;
  // What the HTTP layer shows of the file, or why the document does not decode into
  // it (the file then cannot be delivered).
  Result<gridfsFile> file = Error{"no file record"};
  // What reading the chunks needs. Its layout has been checked: a file with content
  // has a chunk size above 0, a length of at least 0, an _id, and a number of chunks
  // that the 32-bit chunk index can count.
  FileDescription description;
  std::int32_t chunk_count = 0;
};

// The file record of the fs.files document of `bucket` whose _id is `id`: one
// "find" under the session's read rules, in `scope`. A missing document, one that
// does not decode into a description, and a description whose layout cannot be read
// are failures of the file's own; every other failure is the database's.
Result<std::shared_ptr<const FileRecord>> find_file_record(const Bucket& bucket, const Scope& scope,
                                                           const ObjectId& id);

// The file's own failure with the text `text`.
Error file_failure(std::string_view text);

}  // namespace vandrel::store
