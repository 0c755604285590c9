// The download stream: opening (the chunks query of a span of the file record),
// reading across chunk boundaries, loading and checking chunks, and closing.
//
// Chunk bytes are handed out straight from the current chunk document, in the batch
// that the stream holds while it hands them out; the reader is only advanced once
// every byte of the current chunk has been handed out, so no chunk is ever copied
// into a buffer of the stream's own.
#include "store/gridfs/download_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "store/gridfs/chunk_damage.h"
#include "store/gridfs/lookup_source.h"
#include "store/gridfs/query_source.h"

namespace vandrel::store {
namespace {

constexpr const char* kChunkFilesIdKey = "files_id";
constexpr const char* kChunkDataKey = "data";

// The chunks cursor asks for batches of about this many bytes of chunks. Left to
// itself a server may send a whole large file's chunks in one reply (tens of MiB,
// held at once), and the driver keeps each pooled connection's read buffer at the
// size of the largest reply it has read; a bounded batch keeps both to a few MiB
// while each exchange still brings several chunks. Never more documents than a
// server's usual first batch, so that small chunks do not make a batch of thousands.
constexpr std::int32_t kChunksBatchBytes = 2 << 20;
constexpr std::int32_t kChunksBatchMaxDocuments = 101;

constexpr std::string_view kChunkDataNotBinary = "chunk field 'data' is not binary data";

std::int32_t chunks_batch_size(std::int32_t chunk_size) {
  return std::clamp(kChunksBatchBytes / std::max(chunk_size, 1), 1, kChunksBatchMaxDocuments);
}

// Where the chunks query of a span starts and how many chunks it needs.
struct SpanChunks {
  std::int64_t first_index = 0;
  std::int64_t count = 0;
};

SpanChunks chunks_of_span(const ByteSpan& span, std::int32_t chunk_size) {
  const std::int64_t first_index = span.first / chunk_size;
  return {first_index, span.last / chunk_size - first_index + 1};
}

bool span_in_file(const ByteSpan& span, std::int64_t length) {
  return span.first >= 0 && span.first <= span.last && span.last < length;
}

// What names the version of a file whose chunks the cache holds: where they are
// stored, the file record's bytes (its id and its version), and the size of the
// batches they come in.
std::string version_key(const ChunksQuery& query) {
  std::string key = query.database + '\0' + query.collection + '\0';
  const std::int64_t batch_size = query.batch_size;
  key.append(reinterpret_cast<const char*>(&batch_size), sizeof batch_size);
  return key + query.file_document;
}

// What one chunk document is worth: whether its index is the one expected (the
// index then moves on), and either its bytes or why they are unfit.
struct CheckedChunk {
  bool index_matches = false;
  std::optional<Error> failure;
  std::string_view bytes;
};

CheckedChunk check_chunk(const bson_t* chunk, std::int64_t expected_index, const FileRecord& record) {
  CheckedChunk checked;
  const Result<std::int32_t> index = read_chunk_index(chunk);
  if (!index) {
    checked.failure = chunk_unfit(record, expected_index, index.error().message);
    return checked;
  }
  if (*index != expected_index) {
    checked.failure = chunk_missing(record, expected_index, *index);
    return checked;
  }
  checked.index_matches = true;

  bson_iter_t field;
  if (!bson_iter_init_find(&field, chunk, kChunkDataKey)) {
    checked.failure = chunk_unfit(record, expected_index, kElementNotFound);
    return checked;
  }
  if (!BSON_ITER_HOLDS_BINARY(&field)) {
    checked.failure = chunk_unfit(record, expected_index, kChunkDataNotBinary);
    return checked;
  }
  bson_subtype_t subtype = BSON_SUBTYPE_BINARY;
  std::uint32_t data_length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_binary(&field, &subtype, &data_length, &data);

  // At most chunk-size bytes of a chunk count; a longer chunk is cut, and the size
  // check below judges what is left.
  const FileDescription& description = record.description;
  const std::size_t size = std::min<std::size_t>(data_length, static_cast<std::size_t>(description.chunk_size));
  const bool last = expected_index + 1 == record.chunk_count;
  const std::int64_t expected_size =
      last ? description.length - std::int64_t{description.chunk_size} * (record.chunk_count - 1)
           : std::int64_t{description.chunk_size};
  if (static_cast<std::int64_t>(size) != expected_size) {
    checked.failure = chunk_wrong_size(record, expected_index, static_cast<std::int64_t>(size), expected_size);
    return checked;
  }
  checked.bytes = {reinterpret_cast<const char*>(data), size};
  return checked;
}

// Whether every chunk of `batch`, the first at `first_index`, is where the file's
// layout puts it and of its size: only such a batch is kept for other downloads.
bool batch_fits(const ChunksBatch& batch, std::int64_t first_index, const FileRecord& record) {
  std::int64_t index = first_index;
  for (bson_iter_t entry = batch.documents; bson_iter_next(&entry); ++index) {
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    if (BSON_ITER_HOLDS_DOCUMENT(&entry)) bson_iter_document(&entry, &length, &data);
    bson_t chunk;
    if (!data || index >= record.chunk_count || !bson_init_static(&chunk, data, length)) return false;
    const CheckedChunk checked = check_chunk(&chunk, index, record);
    if (!checked.index_matches || checked.failure) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<DownloadStream>> open_download_stream(const Bucket& bucket, ChunkCache& cache,
                                                             std::shared_ptr<const FileRecord> record,
                                                             Scope::Ptr opening, std::optional<ByteSpan> span) {
  const FileDescription& description = record->description;
  std::unique_ptr<DownloadStream> stream(new DownloadStream(bucket, cache, record));
  if (record->chunk_count == 0) return stream;  // no content: done, and nothing is asked for

  // Part of the file: a span's query starts at its first chunk ("n" >= k) and is
  // limited to the chunks it covers.
  std::optional<SpanChunks> span_chunks;
  if (span) {
    if (!span_in_file(*span, description.length)) return Error{std::string(kSpanOutsideFile)};
    span_chunks = chunks_of_span(*span, description.chunk_size);
  }

  const std::int32_t batch_size = chunks_batch_size(description.chunk_size);
  auto query = std::make_shared<ChunksQuery>();
  query->database = bucket.database();
  query->collection = bucket.chunks_collection();
  // files_id must equal the stored _id exactly, whatever its type.
  bson_iter_t file_id;
  bson_iter_init_find(&file_id, description.id.get(), kFileIdKey);
  query->files_id.reset(bson_new());
  bson_append_iter(query->files_id.get(), kChunkFilesIdKey, -1, &file_id);
  query->batch_size = batch_size;
  query->file_document = record->document;
  if (span_chunks) {
    // A span that reaches the last chunk needs no end: the cursor ends there anyway.
    const std::int64_t end_index = span_chunks->first_index + span_chunks->count;
    if (end_index < record->chunk_count) query->end_index = end_index;
    stream->next_index_ = span_chunks->first_index;
    const auto skip = static_cast<std::size_t>(span->first % description.chunk_size);
    stream->span_left_ = DownloadStream::SpanLeft{skip, span->last - span->first + 1};
  }
  const std::int64_t chunks_to_read = span_chunks ? span_chunks->count : record->chunk_count;
  query->bulk = chunks_to_read > batch_size;
  stream->chunks_query_ = std::move(query);
  if (Status opened = stream->open_reader(opening); !opened) return opened.error();
  return stream;
}

DownloadStream::DownloadStream(const Bucket& bucket, ChunkCache& cache, std::shared_ptr<const FileRecord> record)
    : session_(bucket.session()),
      cache_(cache),
      chunk_reads_(bucket.chunk_reads()),
      record_(std::move(record)) {
  done_ = record_->chunk_count == 0;
}

DownloadStream::~DownloadStream() = default;

Status DownloadStream::open_reader(const Scope::Ptr& scope) {
  const ChunkCache::Wanted wanted{version_key(*chunks_query_), next_index_, chunks_query_->end_index};
  auto make_source = [this](std::int64_t first_index) -> std::unique_ptr<BatchSource> {
    if (chunk_reads_ == ChunkReads::kLookups) {
      return std::make_unique<LookupSource>(session_, chunks_query_, first_index, record_->chunk_count);
    }
    return std::make_unique<QuerySource>(session_, chunks_query_, first_index);
  };
  auto check = [record = record_](const ChunksBatch& batch, std::int64_t first_index) {
    return batch_fits(batch, first_index, *record);
  };
  auto opened = cache_.open(wanted, make_source, check, scope);
  if (!opened) return opened.error();
  chunks_ = std::move(opened).value();
  return {};
}

DownloadStream::State DownloadStream::state() const {
  if (closed_) return State::kClosed;
  return done_ ? State::kDone : State::kOpen;
}

std::int64_t DownloadStream::server_cursor_id() const { return chunks_ ? chunks_->cursor_id() : 0; }

ReadOutcome DownloadStream::read(std::span<char> buffer) {
  if (closed_) return ReadOutcome{0, Error{std::string(kStreamClosed)}, false};
  std::size_t placed = 0;
  while (placed < buffer.size()) {
    Piece piece;
    ReadOutcome next = next_piece(buffer.size() - placed, piece);
    if (next.count == 0) {
      // What this read placed goes out now; the next read reports the end.
      if (next.end_of_stream) return ReadOutcome{placed, std::nullopt, placed == 0};
      return ReadOutcome{placed, std::move(next.failure), false};
    }
    std::memcpy(buffer.data() + placed, piece.bytes.data(), next.count);
    placed += next.count;
  }
  return ReadOutcome{placed, std::nullopt, false};
}

ReadOutcome DownloadStream::next_piece(std::size_t max, Piece& piece) {
  if (closed_) return ReadOutcome{0, Error{std::string(kStreamClosed)}, false};
  if (done_) return ReadOutcome{0, std::nullopt, true};
  while (chunk_start_ == chunk_end_) {
    std::optional<Error> failure;
    switch (load_next_chunk(failure)) {
      case Next::kGiven: break;
      case Next::kEnd: return ReadOutcome{0, std::nullopt, true};
      case Next::kFailed:
      case Next::kBehind:  // never returned: a stream goes on elsewhere
        return ReadOutcome{0, std::move(failure), false};
    }
  }
  const std::size_t count = std::min(max, chunk_end_ - chunk_start_);
  piece.owner = chunk_owner_;
  piece.bytes = {chunk_data_ + chunk_start_, count};
  chunk_start_ += count;
  if (span_left_) span_left_->bytes -= static_cast<std::int64_t>(count);  // part of the file
  return ReadOutcome{count, std::nullopt, false};
}

Status DownloadStream::load_first_chunk() {
  if (closed_) return Error{std::string(kStreamClosed)};
  if (done_ || chunk_start_ < chunk_end_) return {};
  std::optional<Error> failure;
  if (load_next_chunk(failure) != Next::kFailed) return {};
  return failure ? std::move(*failure) : Error{std::string(kStreamClosed)};
}

bool DownloadStream::next_piece_ready() const {
  if (closed_ || done_ || chunk_start_ < chunk_end_) return true;
  if (span_left_ && span_left_->bytes == 0) return true;  // part of the file, all handed out
  return chunks_ && chunks_->next_ready();
}

Next DownloadStream::next_chunk_document(const bson_t** document, std::optional<Error>& failure) {
  if (!chunks_) return Next::kEnd;
  // After the opening, each fetch runs under the operation timeout of its own, and
  // the stream waits for it as long as it takes.
  static const Scope::Ptr no_deadline = Scope::root();
  const Next next = chunks_->next(*no_deadline, document, failure);
  if (next == Next::kGiven) chunk_owner_ = chunks_->batch();
  return next;
}

Next DownloadStream::load_next_chunk(std::optional<Error>& failure) {
  // Advancing the reader may let go of the current chunk's bytes.
  chunk_owner_.reset();
  chunk_data_ = nullptr;
  chunk_start_ = chunk_end_ = 0;

  // Part of the file: a span ends after its last byte, and no chunk past it is read.
  if (span_left_ && span_left_->bytes == 0) {
    done_ = true;
    release_cursor();
    return Next::kEnd;
  }

  const bson_t* chunk = nullptr;
  switch (next_chunk_document(&chunk, failure)) {
    case Next::kGiven: break;
    case Next::kFailed:
    case Next::kBehind:  // never returned: a stream goes on elsewhere
      done_ = true;
      release_cursor();
      return Next::kFailed;
    case Next::kEnd:
      // The feed has reached its end: the server holds nothing more for it.
      done_ = true;
      release_cursor();
      if (next_index_ == record_->chunk_count) return Next::kEnd;
      // Chunks are missing at the end, or surplus ones were read past it.
      failure = next_index_ < record_->chunk_count ? chunks_end_early(*record_, next_index_)
                                                    : chunks_beyond_length(*record_);
      return Next::kFailed;
  }

  CheckedChunk checked = check_chunk(chunk, next_index_, *record_);
  if (checked.index_matches) ++next_index_;
  if (checked.failure) {
    failure = std::move(checked.failure);
    return Next::kFailed;
  }
  chunk_data_ = checked.bytes.data();
  chunk_start_ = 0;
  chunk_end_ = checked.bytes.size();
  narrow_chunk_to_span();
  return Next::kGiven;
}

void DownloadStream::narrow_chunk_to_span() {
  if (!span_left_) return;
  // Part of the file. Only the span's first chunk has bytes before the span; they
  // are skipped, not sent.
  chunk_start_ = std::min(span_left_->skip, chunk_end_);
  span_left_->skip = 0;
  const auto left = static_cast<std::uint64_t>(span_left_->bytes);
  if (chunk_end_ - chunk_start_ > left) chunk_end_ = chunk_start_ + static_cast<std::size_t>(left);
}

void DownloadStream::release_cursor() {
  chunk_owner_.reset();
  chunk_data_ = nullptr;
  chunk_start_ = chunk_end_ = 0;
  chunks_.reset();  // the last reader of a feed lets go of its cursor ("killCursors" when the server still holds it)
}

Status DownloadStream::close() {
  if (closed_) return Error{std::string(kStreamClosed)};
  closed_ = true;
  release_cursor();
  return {};
}

}  // namespace vandrel::store
