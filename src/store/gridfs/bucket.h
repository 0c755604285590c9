// The GridFS bucket `fs`: the pair of collections fs.files (one document per file)
// and fs.chunks (each file's content in numbered chunks) in one database.
// A bucket is only names, a reference to the session and the way its chunks are
// read; making one sends nothing. (The chunk cache that downloads read through is
// handed to them beside it: download_stream.h.)
#pragma once

#include <string>
#include <string_view>

#include "store/session/session.h"

namespace vandrel::store {

// The bucket this program reads unless told another, and how a bucket's collections
// are named after it.
inline constexpr std::string_view kBucketName = "fs";
inline constexpr std::string_view kFilesSuffix = ".files";
inline constexpr std::string_view kChunksSuffix = ".chunks";
// The chunk size a writer would give new files. Readers use each file's own
// chunkSize; it is here to document the layout only.
inline constexpr int kDefaultChunkSize = 255 * 1024;

// How downloads read a file's chunks: by one query sorted by chunk index (a server
// that streams it from its {files_id, n} index, as MongoDB does), or by a lookup per
// chunk (a server that would sort the whole file before the first chunk:
// lookup_source.h).
enum class ChunkReads { kCursor, kLookups };

// The collection that holds the file documents of the bucket `bucket_name`.
std::string files_collection_name(std::string_view bucket_name);
// The collection that holds the chunks of the bucket `bucket_name`.
std::string chunks_collection_name(std::string_view bucket_name);

class Bucket {
 public:
  // The bucket `name` of `database`, whose downloads read chunks the way
  // `chunk_reads` says.
  Bucket(Session& session, std::string_view database, std::string_view name, ChunkReads chunk_reads);

  Session& session() const { return *session_; }
  ChunkReads chunk_reads() const { return chunk_reads_; }
  const std::string& database() const { return database_; }
  const std::string& name() const { return name_; }
  const std::string& files_collection() const { return files_collection_; }
  const std::string& chunks_collection() const { return chunks_collection_; }

 private:
  Session* session_;  // the process's session, which outlives every request
  ChunkReads chunk_reads_;
  std::string database_;
  std::string name_;
  std::string files_collection_;
  std::string chunks_collection_;
};

}  // namespace vandrel::store
