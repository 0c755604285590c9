// src/store/gridfs: the GridFS reads of the bucket `fs` built on the session
// (src/store/session): file records, the revalidation count, chunks queries and
// their cursor, the chunk cache and download streams. It may include src/common,
// src/store/session and libbson only; it knows nothing of HTTP.
//
// The download stream: reads the content of one file record (file_record.h), or a
// span of it, chunk by chunk, into the caller's buffers.
//
// Opening starts the chunks query (files_id equal to the file's _id, sorted by n,
// from the first chunk the span needs and no further than its last); its first
// batch comes then, so a database that cannot answer fails the opening rather than
// the first read. Reads then walk the chunk documents, checking each chunk's index
// and size. The stream hands chunk bytes out as pieces that lie in the batch that
// brought them, which the piece keeps alive, so a delivery writes them to its client
// without a copy of its own; or into a caller's buffer. It never holds the file, and
// holds no pooled database client between reads (chunks_cursor.h).
//
// The chunks come through the chunk cache it is given (chunk_cache.h): streams of the
// same file record read the batches that another has fetched, together or minutes
// apart, and a lost cursor is resumed by the feed's source (query_source.h). On a
// bucket whose chunks are read by lookups, the source looks each chunk up instead
// (lookup_source.h), with the same batches, checks and sharing.
//
// Opening runs in the scope it is given (the request's deadline); the reads after
// it run under the operation timeout of each fetch, in no request's scope: a request
// that is cancelled neither stops a fetch nor makes a later read or the close fail.
// A stream belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "common/scope.h"
#include "store/gridfs/bucket.h"
#include "store/gridfs/chunk_cache.h"
#include "store/gridfs/chunk_index.h"
#include "store/gridfs/chunks_cursor.h"
#include "store/gridfs/file_record.h"

namespace vandrel::store {

inline constexpr std::string_view kStreamClosed = "stream is closed or aborted";
inline constexpr std::string_view kSpanOutsideFile = "byte span lies outside the file";

// What one read gives: `count` bytes placed at the start of the buffer, and at most
// one indication. A failure may come with bytes placed before it; end-of-stream
// always comes with 0 bytes. No indication means "more may follow".
struct ReadOutcome {
  std::size_t count = 0;
  std::optional<Error> failure;
  bool end_of_stream = false;

  bool ok() const { return !failure && !end_of_stream; }
};

// Bytes of the file that lie in a batch of chunks; `owner` keeps them alive.
struct Piece {
  std::shared_ptr<const ChunksBatch> owner;
  std::string_view bytes;
};

// Bytes `first` to `last` of the file, both included: 0 <= first <= last < length.
struct ByteSpan {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

class DownloadStream {
 public:
  enum class State { kOpen, kDone, kClosed };

  ~DownloadStream();
  DownloadStream(const DownloadStream&) = delete;
  DownloadStream& operator=(const DownloadStream&) = delete;

  // Fills `buffer` from the file's content. Returns buffer.size() bytes while the
  // span has that many left, then the rest with no indication, then 0 and
  // end-of-stream. A misplaced or malformed chunk is a failure (of the file's own)
  // after which the stream stays open and the next read goes on with the next chunk
  // document; a failed fetch that no new query could mend ends the stream (later
  // reads give end-of-stream).
  ReadOutcome read(std::span<char> buffer);

  // The next bytes of the file as one piece of at most `max` bytes (max > 0), in
  // `piece`, with their count; or, with no bytes, a failure (as read() gives one) or
  // the end of the stream. A piece never reaches past one chunk.
  ReadOutcome next_piece(std::size_t max, Piece& piece);

  // Whether next_piece() would answer at once, from bytes already fetched: with no
  // database command and no wait for another stream's fetch. So it does while the
  // current chunk has bytes left, when the next chunk document lies in a batch that
  // the stream holds or that the chunk cache keeps for it, and when the stream is
  // done or closed. False when it may have to wait (it may then still answer at
  // once, as at the end of a feed). Asks nothing of the database.
  bool next_piece_ready() const;

  // Loads the span's first chunk before anything is read, so that its bytes are in
  // hand before an answer's head goes out; the next read hands them out. A failure
  // when the chunk is missing (the file's chunks are gone), out of place or unfit
  // (the file's own), or cannot be fetched; none for a stream that has no content.
  Status load_first_chunk();

  // Leaves the stream's feed; the last stream to leave a feed closes its cursor
  // ("killCursors" when the server still holds it). A second close is a failure.
  Status close();

  State state() const;
  // The server's id of the chunks cursor: 0 before the query, and once the cursor
  // has reached its end or been closed. For diagnostics.
  std::int64_t server_cursor_id() const;

 private:
  friend Result<std::unique_ptr<DownloadStream>> open_download_stream(const Bucket& bucket, ChunkCache& cache,
                                                                       std::shared_ptr<const FileRecord> record,
                                                                       Scope::Ptr opening,
                                                                       std::optional<ByteSpan> span);

  // What is left of a span being read: the bytes to skip at the start of the
  // next chunk (its first chunk), and the bytes still to hand out.
  struct SpanLeft {
    std::size_t skip = 0;
    std::int64_t bytes = 0;
  };

  DownloadStream(const Bucket& bucket, ChunkCache& cache, std::shared_ptr<const FileRecord> record);

  // Opens the stream's reader of the chunks from `next_index_` on through the cache:
  // at a kept batch, at a feed whose next fetch brings them, or at a new feed whose
  // first batch is fetched in `scope`.
  Status open_reader(const Scope::Ptr& scope);
  // Makes the next chunk document current (kGiven); kEnd when no chunk is left;
  // on kFailed, `failure` says why. Never kBehind.
  Next load_next_chunk(std::optional<Error>& failure);
  // The next chunk document from the stream's reader (which goes on in the cache
  // from the chunk it needs when its place can give no more).
  Next next_chunk_document(const bson_t** document, std::optional<Error>& failure);
  // Narrows the chunk just loaded to the span's bytes.
  void narrow_chunk_to_span();
  // Leaves the stream's feed (the last stream to leave a feed closes its cursor).
  void release_cursor();

  Session& session_;
  ChunkCache& cache_;
  const ChunkReads chunk_reads_;
  const std::shared_ptr<const FileRecord> record_;
  // Kept wider than the chunk index so that counting past the last possible index
  // cannot overflow; such an index then matches no chunk.
  std::int64_t next_index_ = 0;
  // The chunks query, shared with the feed's source; a span's end, if it comes
  // before the file's last chunk, is kept in it, so that a resumed query asks for no
  // chunk past the span either.
  std::shared_ptr<const ChunksQuery> chunks_query_;
  std::unique_ptr<ChunkReader> chunks_;
  // Set when the stream reads a span rather than the whole file.
  std::optional<SpanLeft> span_left_;
  // The current chunk's bytes not yet handed out, and the batch they live in.
  std::shared_ptr<const ChunksBatch> chunk_owner_;
  const char* chunk_data_ = nullptr;
  std::size_t chunk_start_ = 0;
  std::size_t chunk_end_ = 0;
  bool done_ = false;
  bool closed_ = false;
};

// Opens a download stream of `record` of `bucket`, whose chunks it reads through
// `cache`: of the whole file, or of `span` only. Sends the chunks query in the scope
// `opening` (or waits within it for the fetch of another stream's feed that it joins)
// and returns with its first batch. A file of length 0 gives a stream that is
// already done and sends nothing. A span that does not lie in the file fails the
// opening. The cache outlives the stream.
Result<std::unique_ptr<DownloadStream>> open_download_stream(const Bucket& bucket, ChunkCache& cache,
                                                             std::shared_ptr<const FileRecord> record,
                                                             Scope::Ptr opening,
                                                             std::optional<ByteSpan> span = std::nullopt);

}  // namespace vandrel::store
