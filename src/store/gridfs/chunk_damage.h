// The failures of a file whose chunks are not as its record lays them out, each
// naming the file and the chunk, so that an operator can tell which file is damaged:
// "file 6b3c… chunk 2 missing (found 3)".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "store/gridfs/file_record.h"

namespace vandrel::store {

// The file's id as its record gives it; "?" when the record has none.
std::string file_label(const FileRecord& record);

// Chunk `expected` is not where it belongs: the next chunk stored has index `found`.
Error chunk_missing(const FileRecord& record, std::int64_t expected, std::int64_t found);
// The file's chunks end before chunk `expected`, which its length calls for.
Error chunks_end_early(const FileRecord& record, std::int64_t expected);
// The file holds chunks beyond the `count` that its length calls for.
Error chunks_beyond_length(const FileRecord& record);
// Chunk `index` holds `size` bytes where the layout calls for `expected`.
Error chunk_wrong_size(const FileRecord& record, std::int64_t index, std::int64_t size, std::int64_t expected);
// Chunk `index` (or the chunk after chunk `index` - 1, when its own index cannot be
// read) is unfit for the reason `reason`.
Error chunk_unfit(const FileRecord& record, std::int64_t index, std::string_view reason);

}  // namespace vandrel::store
