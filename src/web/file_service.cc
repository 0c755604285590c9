#include "web/file_service.h"

#include <utility>

namespace vandrel::web {

FileService::FileService(store::Bucket bucket, std::shared_ptr<store::ChunkCache> chunk_cache,
                         std::shared_ptr<KeptRecords> kept_records)
    : bucket_(std::move(bucket)), chunk_cache_(std::move(chunk_cache)), kept_records_(std::move(kept_records)) {}

}  // namespace vandrel::web
