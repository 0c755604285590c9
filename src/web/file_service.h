// The file service: what every file request reads through, built once at start-up
// and shared by all of them: the bucket (its database, its collections' names, the
// session and the way chunks are read), the chunk cache that downloads read
// through, and the kept file records when -keeprecords asks for them. Requests make
// none of it; each takes its own session from its scope, which is the same one the
// bucket holds.
#pragma once

#include <memory>

#include "store/gridfs/bucket.h"
#include "store/gridfs/chunk_cache.h"
#include "web/kept_records.h"

namespace vandrel::web {

class FileService {
 public:
  // `kept_records` is null when found records are not kept.
  FileService(store::Bucket bucket, std::shared_ptr<store::ChunkCache> chunk_cache,
              std::shared_ptr<KeptRecords> kept_records);

  const store::Bucket& bucket() const { return bucket_; }
  store::ChunkCache& chunk_cache() const { return *chunk_cache_; }
  // Null when found records are not kept: every request then finds its own.
  KeptRecords* kept_records() const { return kept_records_.get(); }

 private:
  const store::Bucket bucket_;
  const std::shared_ptr<store::ChunkCache> chunk_cache_;
  const std::shared_ptr<KeptRecords> kept_records_;
};

}  // namespace vandrel::web
