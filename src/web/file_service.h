// The file service: what every file request reads through, built once at start-up
// and shared, unchanged, by all of them: the bucket (its database, its collections'
// names, the session and the way chunks are read) and the chunk cache that
// downloads read through. Requests make none of it; each takes its own session from
// its scope, which is the same one the bucket holds.
#pragma once

#include <memory>

#include "store/gridfs/bucket.h"
#include "store/gridfs/chunk_cache.h"

namespace vandrel::web {

class FileService {
 public:
  FileService(store::Bucket bucket, std::shared_ptr<store::ChunkCache> chunk_cache);

  const store::Bucket& bucket() const { return bucket_; }
  store::ChunkCache& chunk_cache() const { return *chunk_cache_; }

 private:
  const store::Bucket bucket_;
  const std::shared_ptr<store::ChunkCache> chunk_cache_;
};

}  // namespace vandrel::web
