// Bucket names: the bucket's collections are its name with ".files" and ".chunks".
#include "store/gridfs/bucket.h"

namespace vandrel::store {

std::string files_collection_name(std::string_view bucket_name) {
  return std::string(bucket_name) + std::string(kFilesSuffix);
}

std::string chunks_collection_name(std::string_view bucket_name) {
  return std::string(bucket_name) + std::string(kChunksSuffix);
}

Bucket::Bucket(Session& session, std::string_view database, std::string_view name, ChunkReads chunk_reads)
    : session_(&session),
      chunk_reads_(chunk_reads),
      database_(database),
      name_(name),
      files_collection_(files_collection_name(name)),
      chunks_collection_(chunks_collection_name(name)) {}

}  // namespace vandrel::store
