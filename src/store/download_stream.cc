// The download stream: opening (files query, description, chunks query), reading
// across chunk boundaries, loading and checking chunks, and closing; and the
// reading of one span of the file, in the functions marked "part of the file".
//
// Chunk bytes are handed out straight from the current chunk document, which the
// cursor keeps valid until it is advanced; the cursor is only advanced once every
// byte of the current chunk has been handed out, so no chunk is ever copied into a
// buffer of the stream's own.
#include "store/download_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <variant>

#include "common/scope.h"

namespace vandrel::store {
namespace {

constexpr const char* kChunkFilesIdKey = "files_id";
constexpr const char* kChunkIndexKey = "n";
constexpr const char* kChunkDataKey = "data";

// The chunks cursor asks for batches of about this many bytes of chunks. Left to
// itself a server may send a whole large file's chunks in one reply (tens of MiB,
// held at once), and the driver keeps each pooled connection's read buffer at the
// size of the largest reply it has read; a bounded batch keeps both to a few MiB
// while each exchange still brings several chunks. Never more documents than a
// server's usual first batch, so that small chunks do not make a batch of thousands.
constexpr std::int32_t kChunksBatchBytes = 2 << 20;
constexpr std::int32_t kChunksBatchMaxDocuments = 101;

std::int32_t chunks_batch_size(std::int32_t chunk_size) {
  return std::clamp(kChunksBatchBytes / std::max(chunk_size, 1), 1, kChunksBatchMaxDocuments);
}

constexpr std::string_view kNegativeLength = "files collection document has a negative 'length'";
constexpr std::string_view kChunkSizeNotPositive =
    "files collection document has a 'chunkSize' of 0 or less for a file with content";
constexpr std::string_view kTooManyChunks = "file has more chunks than a chunk index can count";
constexpr std::string_view kNoFileId = "files collection document has no '_id'";
constexpr std::string_view kChunkIndexNotInteger = "chunk field 'n' is not an integer";
constexpr std::string_view kChunkDataNotBinary = "chunk field 'data' is not binary data";

Error error(std::string_view text) { return Error{std::string(text)}; }

// The fs.files document whose _id is `id`, copied out of the reply. No limit and no
// sort: _id is unique, and only the first document would be used anyway.
Result<BsonHandle> find_file_document(Session& session, const Scope& scope, const Bucket& bucket, const ObjectId& id) {
  const bson_oid_t oid = to_bson_oid(id);
  Bson filter;
  BSON_APPEND_OID(filter.get(), kFileIdKey, &oid);

  return session.read<BsonHandle>(scope, [&](Attempt attempt) -> std::variant<BsonHandle, AttemptFailure> {
    CollectionHandle collection(mongoc_client_get_collection(attempt.client.get(), bucket.database().c_str(),
                                                             bucket.files_collection().c_str()));
    CursorHandle cursor(mongoc_collection_find_with_opts(collection.get(), filter.get(), attempt.options, nullptr));
    const bson_t* document = nullptr;
    if (!mongoc_cursor_next(cursor.get(), &document)) {
      bson_error_t failure;
      const bson_t* reply = nullptr;
      if (mongoc_cursor_error_document(cursor.get(), &failure, &reply)) return attempt_failure(failure, reply);
      return AttemptFailure{error(kFileNotFound)};
    }
    return BsonHandle(bson_copy(document));
  });
}

// The number of chunks the file's length and chunk size call for, rounded up.
// It is computed in floating point, as GridFS readers do, and must fit the 32-bit
// chunk index. Documents with a negative length or a chunk size of 0 or less break
// the layout; they are refused here rather than divided by.
Result<std::int32_t> expected_chunk_count(const FileDescription& description) {
  if (description.length < 0) return error(kNegativeLength);
  if (description.chunk_size <= 0) return error(kChunkSizeNotPositive);
  const double count =
      std::ceil(static_cast<double>(description.length) / static_cast<double>(description.chunk_size));
  if (count > static_cast<double>(std::numeric_limits<std::int32_t>::max())) return error(kTooManyChunks);
  return static_cast<std::int32_t>(count);
}

// ---- Reading a part of the file ----------------------------------------------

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

}  // namespace

bool is_file_failure(const Error& failure) {
  const std::string_view text = failure.message;
  for (std::string_view own : {kFileNotFound, kNoChunkSize, kNegativeLength, kChunkSizeNotPositive, kTooManyChunks,
                               kNoFileId}) {
    if (text == own) return true;
  }
  return text.starts_with(kDecodeFilePrefix);
}

// Opening: the files query, the description, then the chunks query, whose first
// batch comes now, so that the query is sent (and can fail) now rather than at the
// first read.
Result<std::unique_ptr<DownloadStream>> open_download_stream(const Bucket& bucket, const ObjectId& id,
                                                             const SpanChooser& choose_span) {
  // The stream's work belongs to no request: no deadline but the operation
  // timeout, and no cancellation.
  const Scope::Ptr scope = Scope::root();
  Session& session = bucket.session();

  auto document = find_file_document(session, *scope, bucket, id);
  if (!document) return document.error();
  auto description = decode_file_description(document->get());
  if (!description) return Error{std::string(kDecodeFilePrefix) + description.error().message};
  if (description->length == 0) {
    std::unique_ptr<DownloadStream> stream(new DownloadStream(std::move(*description), 0));
    stream->record_ = decode_file_record(document->get());
    return stream;
  }
  if (!description->has_chunk_size) return error(kNoChunkSize);
  auto expected_chunks = expected_chunk_count(*description);
  if (!expected_chunks) return expected_chunks.error();

  // files_id must equal the stored _id exactly, whatever its type.
  bson_iter_t file_id;
  if (!description->id || !bson_iter_init_find(&file_id, description->id.get(), kFileIdKey)) return error(kNoFileId);

  Result<gridfsFile> record = decode_file_record(document->get());
  const SpanChoice choice = choose_span ? choose_span(*description, record) : SpanChoice{};
  if (choice.kind == SpanChoice::Kind::kNothing) {
    std::unique_ptr<DownloadStream> stream(new DownloadStream(std::move(*description), 0));
    stream->record_ = std::move(record);
    return stream;
  }
  // Part of the file: a span's query starts at its first chunk ("n" >= k) and is
  // limited to the chunks the span covers.
  std::optional<SpanChunks> span_chunks;
  if (choice.kind == SpanChoice::Kind::kSpan) {
    if (!span_in_file(choice.span, description->length)) return error(kSpanOutsideFile);
    span_chunks = chunks_of_span(choice.span, description->chunk_size);
  }

  const std::int32_t batch_size = chunks_batch_size(description->chunk_size);
  std::unique_ptr<DownloadStream> stream(new DownloadStream(std::move(*description), *expected_chunks));
  stream->session_ = &session;
  auto query = std::make_shared<ChunksQuery>();
  query->database = bucket.database();
  query->collection = bucket.chunks_collection();
  query->files_id.reset(bson_new());
  bson_append_iter(query->files_id.get(), kChunkFilesIdKey, -1, &file_id);
  query->batch_size = batch_size;
  query->file_document.assign(reinterpret_cast<const char*>(bson_get_data(document->get())), document->get()->len);
  if (span_chunks) {
    // A span that reaches the last chunk needs no end: the cursor ends there anyway.
    const std::int64_t end_index = span_chunks->first_index + span_chunks->count;
    if (end_index < *expected_chunks) query->end_index = end_index;
    stream->next_index_ = span_chunks->first_index;
    const auto skip = static_cast<std::size_t>(choice.span.first % stream->description_.chunk_size);
    stream->span_left_ = DownloadStream::SpanLeft{skip, choice.span.last - choice.span.first + 1};
  }
  const std::int64_t chunks_to_read = span_chunks ? span_chunks->count : *expected_chunks;
  query->bulk = chunks_to_read > batch_size;
  stream->chunks_query_ = std::move(query);
  if (Status queried = stream->query_chunks(stream->next_index_); !queried) return queried.error();
  stream->record_ = std::move(record);
  return stream;
}

DownloadStream::DownloadStream(FileDescription description, std::int32_t expected_chunks)
    : description_(std::move(description)), expected_chunks_(expected_chunks) {
  done_ = expected_chunks_ == 0;
}

DownloadStream::~DownloadStream() = default;

Status DownloadStream::query_chunks(std::int64_t first_index, bool alone) {
  auto opened = session_->chunk_feeds().open(*session_, chunks_query_, first_index, alone);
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
  if (closed_) return ReadOutcome{0, error(kStreamClosed), false};
  if (done_) return ReadOutcome{0, std::nullopt, true};

  std::size_t placed = 0;
  while (placed < buffer.size()) {
    if (chunk_start_ == chunk_end_) {
      std::optional<Error> failure;
      switch (load_next_chunk(failure)) {
        case Load::kLoaded: continue;
        // What this read placed goes out now; the next read reports the end.
        case Load::kNoMoreChunks: return ReadOutcome{placed, std::nullopt, placed == 0};
        case Load::kFailed: return ReadOutcome{placed, std::move(failure), false};
      }
    }
    const std::size_t count = std::min(buffer.size() - placed, chunk_end_ - chunk_start_);
    std::memcpy(buffer.data() + placed, chunk_data_ + chunk_start_, count);
    placed += count;
    chunk_start_ += count;
    if (span_left_) span_left_->bytes -= static_cast<std::int64_t>(count);  // part of the file
  }
  return ReadOutcome{placed, std::nullopt, false};
}

FeedReader::Next DownloadStream::next_chunk_document(const bson_t** document, std::optional<Error>& failure) {
  if (!chunks_) return FeedReader::Next::kEnd;
  const auto next = chunks_->next(document, failure);
  if (next != FeedReader::Next::kBehind) return next;
  // The feed no longer holds the batch this stream needs: its other readers are far
  // ahead. A query of the stream's own goes on from the chunk it needs next; with no
  // other reader, it cannot fall behind again.
  chunks_.reset();
  if (Status queried = query_chunks(next_index_, true); !queried) {
    failure = queried.error();
    return FeedReader::Next::kFailed;
  }
  return next_chunk_document(document, failure);
}

DownloadStream::Load DownloadStream::load_next_chunk(std::optional<Error>& failure) {
  // Advancing the cursor invalidates the current chunk's bytes.
  chunk_data_ = nullptr;
  chunk_start_ = chunk_end_ = 0;

  // Part of the file: a span ends after its last byte, and no chunk past it is read.
  if (span_left_ && span_left_->bytes == 0) {
    done_ = true;
    release_cursor();
    return Load::kNoMoreChunks;
  }

  const bson_t* chunk = nullptr;
  switch (next_chunk_document(&chunk, failure)) {
    case FeedReader::Next::kDocument: break;
    case FeedReader::Next::kFailed:
    case FeedReader::Next::kBehind:  // never from a feed of one reader
      done_ = true;
      release_cursor();
      return Load::kFailed;
    case FeedReader::Next::kEnd:
      // The cursor has reached its end: the server holds nothing more for it.
      done_ = true;
      release_cursor();
      if (next_index_ == expected_chunks_) return Load::kNoMoreChunks;
      failure = error(kChunkIndexMismatch);  // chunks are missing at the end
      return Load::kFailed;
  }

  bson_iter_t field;
  if (!bson_iter_init_find(&field, chunk, kChunkIndexKey)) {
    failure = error(kElementNotFound);
    return Load::kFailed;
  }
  std::int32_t index = 0;
  if (BSON_ITER_HOLDS_INT32(&field)) {
    index = bson_iter_int32(&field);
  } else if (BSON_ITER_HOLDS_INT64(&field)) {
    // A 64-bit index counts by its low 32 bits, read as a signed number.
    index = static_cast<std::int32_t>(static_cast<std::uint32_t>(bson_iter_int64(&field)));
  } else {
    failure = error(kChunkIndexNotInteger);
    return Load::kFailed;
  }
  if (index != next_index_) {
    failure = error(kChunkIndexMismatch);
    return Load::kFailed;
  }
  ++next_index_;

  if (!bson_iter_init_find(&field, chunk, kChunkDataKey)) {
    failure = error(kElementNotFound);
    return Load::kFailed;
  }
  if (!BSON_ITER_HOLDS_BINARY(&field)) {
    failure = error(kChunkDataNotBinary);
    return Load::kFailed;
  }
  bson_subtype_t subtype = BSON_SUBTYPE_BINARY;
  std::uint32_t data_length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_binary(&field, &subtype, &data_length, &data);

  // At most chunk-size bytes of a chunk count; a longer chunk is cut, and the size
  // check below judges what is left.
  const auto chunk_size = static_cast<std::size_t>(description_.chunk_size);
  const std::size_t size = std::min<std::size_t>(data_length, chunk_size);
  const bool last = next_index_ == expected_chunks_;
  const std::int64_t expected_size =
      last ? description_.length - std::int64_t{description_.chunk_size} * (expected_chunks_ - 1)
           : std::int64_t{description_.chunk_size};
  if (static_cast<std::int64_t>(size) != expected_size) {
    failure = error(kChunkSizeMismatch);
    return Load::kFailed;
  }

  chunk_data_ = reinterpret_cast<const char*>(data);
  chunk_start_ = 0;
  chunk_end_ = size;
  narrow_chunk_to_span();
  return Load::kLoaded;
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
  chunk_data_ = nullptr;
  chunk_start_ = chunk_end_ = 0;
  chunks_.reset();  // the last reader of a feed sends "killCursors" when the server still holds the cursor
}

Status DownloadStream::close() {
  if (closed_) return error(kStreamClosed);
  closed_ = true;
  // Closing a cursor that the server still holds sends "killCursors" (its outcome
  // is not reported); one that has reached its end sends nothing.
  release_cursor();
  return {};
}

}  // namespace vandrel::store
