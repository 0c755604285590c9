// The texts of a damaged file's failures: "file <id> chunk <index> ...".
#include "store/gridfs/chunk_damage.h"

namespace vandrel::store {
namespace {

// Ends without a space or punctuation, so each caller adds its own separator: " missing", " holds"
// or ": ".
std::string chunk_prefix(const FileRecord& record, std::int64_t index) {
  return "file " + file_label(record) + " chunk " + std::to_string(index);
}

}  // namespace

std::string file_label(const FileRecord& record) {
  // The null test must come first, since the second test reads through `file`; an empty id counts
  // as none.
  if (!record.file || record.file->Id.empty()) return "?";
  return record.file->Id;
}

Error chunk_missing(const FileRecord& record, std::int64_t expected, std::int64_t found) {
  return file_failure(chunk_prefix(record, expected) + " missing (found " + std::to_string(found) + ")");
}

Error chunks_end_early(const FileRecord& record, std::int64_t expected) {
  // With `expected` 2 the text ends "chunk 2 missing (found no more chunks)": there is no later
  // index to report.
  return file_failure(chunk_prefix(record, expected) + " missing (found no more chunks)");
}

Error chunks_beyond_length(const FileRecord& record) {
  // Names the file alone, without chunk_prefix(); the count comes from the record, not from the
  // chunks read.
  return file_failure("file " + file_label(record) + " has chunks beyond the " + std::to_string(record.chunk_count) +
                      " that its length calls for");
}

Error chunk_wrong_size(const FileRecord& record, std::int64_t index, std::int64_t size, std::int64_t expected) {
  return file_failure(chunk_prefix(record, index) + " holds " + std::to_string(size) + " bytes (expected " +
                      std::to_string(expected) + ")");
}

Error chunk_unfit(const FileRecord& record, std::int64_t index, std::string_view reason) {
  // The view is copied into a string because `+` does not join a std::string and a string_view.
  return file_failure(chunk_prefix(record, index) + ": " + std::string(reason));
}

}  // namespace vandrel::store
