#include "web/file_service.h"

#include <utility>

namespace vandrel::web {

FileService::FileService(store::Bucket bucket, std::shared_ptr<store::ChunkCache> chunk_cache)
    : bucket_(std::move(bucket)), chunk_cache_(std::move(chunk_cache)) {}

}  // namespace vandrel::web
