// The download stream: reads one GridFS file's content, chunk by chunk, into the
// caller's buffers.
//
// Opening finds the file's fs.files document, decodes its description and starts
// the chunks query (files_id equal to the file's _id, sorted by n). Reads then
// walk the chunks cursor, checking each chunk's index and size, and fill every
// buffer across chunk boundaries. The stream holds the batch of chunk documents
// last received, hands chunk bytes out straight from it, and never holds the file.
// It holds no pooled database client between reads (see chunks_cursor.h).
//
// The chunks query is read through the session's chunk feeds (chunk_feed.h): streams
// of the same file and span opened at about the same time share one query and its
// batches. A cursor that is lost mid-file (a network failure, a server that forgot
// it or ran out of the find's time, a primary that stepped down) is resumed by the
// feed from the next chunk index, on a freshly selected server, once per loss; a
// query of a span (below) resumes within it: the new query asks for no chunk past
// the span's last one. A stream that falls too far behind the others of its feed
// goes on with a query of its own from the chunk it needs next.
//
// All of the stream's database work runs in a root scope of its own: a request
// that is cancelled neither stops a fetch nor makes a later read or the close
// fail. A stream belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "store/bucket.h"
#include "store/chunk_feed.h"
#include "store/chunks_cursor.h"
#include "store/gridfs_file.h"
#include "store/mongo_handles.h"
#include "store/object_id.h"

namespace vandrel::store {

inline constexpr std::string_view kFileNotFound = "file with given parameters not found";
inline constexpr std::string_view kDecodeFilePrefix = "error decoding files collection document: ";
inline constexpr std::string_view kNoChunkSize = "files collection document does not contain a 'chunkSize' field";
inline constexpr std::string_view kStreamClosed = "stream is closed or aborted";
inline constexpr std::string_view kElementNotFound = "element not found";
inline constexpr std::string_view kChunkIndexMismatch = "chunk index does not match expected index";
inline constexpr std::string_view kChunkSizeMismatch = "chunk size does not match expected size";

// What one read gives: `count` bytes placed at the start of the buffer, and at most
// one indication. A failure may come with bytes placed before it; end-of-stream
// always comes with 0 bytes. No indication means "more may follow".
struct ReadOutcome {
  std::size_t count = 0;
  std::optional<Error> failure;
  bool end_of_stream = false;

  bool ok() const { return !failure && !end_of_stream; }
};

// ---- Reading a part of the file ----------------------------------------------
// A stream may read one span of the file's bytes instead of all of them. The span
// is chosen once opening has read the file's document (so that the chooser knows
// the length and the record) and before any chunk is asked for. The chunks query
// then starts at the first chunk the span needs ("n" >= k) and is limited to the
// chunks it covers; reads skip the span's leading bytes in its first chunk and end
// after its last byte.

// Bytes `first` to `last` of the file, both included: 0 <= first <= last < length.
struct ByteSpan {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

struct SpanChoice {
  enum class Kind {
    kWhole,    // read the whole file
    kSpan,     // read `span` only
    kNothing,  // read no chunk at all: the stream is done once open
  };
  Kind kind = Kind::kWhole;
  ByteSpan span;
};

// Called at most once while opening, for a file with content whose layout opening
// accepts. Without a chooser the stream reads the whole file.
using SpanChooser = std::function<SpanChoice(const FileDescription&, const Result<gridfsFile>&)>;

inline constexpr std::string_view kSpanOutsideFile = "byte span lies outside the file";

class DownloadStream {
 public:
  enum class State { kOpen, kDone, kClosed };

  ~DownloadStream();
  DownloadStream(const DownloadStream&) = delete;
  DownloadStream& operator=(const DownloadStream&) = delete;

  // Fills `buffer` from the file's content. Returns buffer.size() bytes while the
  // file has that many left, then the rest with no indication, then 0 and
  // end-of-stream. A misplaced or malformed chunk is a failure after which the
  // stream stays open and the next read goes on with the next chunk document; a
  // failed fetch that no new query could mend ends the stream (later reads give
  // end-of-stream).
  ReadOutcome read(std::span<char> buffer);

  // Leaves the chunks query; the last stream to leave it closes its cursor
  // ("killCursors" when the server still holds it). A second close is a failure.
  Status close();

  State state() const;
  const FileDescription& description() const { return description_; }
  // The file record decoded from the same fs.files document that opening read, or
  // the failure of that decoding. Taking it from here spares a second query.
  const Result<gridfsFile>& record() const { return record_; }
  // The server's id of the chunks cursor: 0 before the query, and once the cursor
  // has reached its end or been closed. For diagnostics.
  std::int64_t server_cursor_id() const;

 private:
  friend Result<std::unique_ptr<DownloadStream>> open_download_stream(const Bucket& bucket, const ObjectId& id,
                                                                       const SpanChooser& choose_span);

  enum class Load { kLoaded, kNoMoreChunks, kFailed };

  // What is left of a span being read: the bytes to skip at the start of the
  // next chunk (its first chunk), and the bytes still to hand out.
  struct SpanLeft {
    std::size_t skip = 0;
    std::int64_t bytes = 0;
  };
  // Narrows the chunk just loaded to the span's bytes.
  void narrow_chunk_to_span();

  DownloadStream(FileDescription description, std::int32_t expected_chunks);

  // Opens the chunks query for the chunks from `first_index` on, or joins the feed
  // of the same query unless `alone`.
  Status query_chunks(std::int64_t first_index, bool alone = false);
  // Makes the next chunk document current; on kFailed, `failure` says why.
  Load load_next_chunk(std::optional<Error>& failure);
  // The next chunk document from the feed, going on alone when the stream has
  // fallen behind it.
  FeedReader::Next next_chunk_document(const bson_t** document, std::optional<Error>& failure);
  // Leaves the chunks query (the last stream to leave it closes its cursor).
  void release_cursor();

  FileDescription description_;
  Result<gridfsFile> record_ = Error{"no file record"};
  std::int32_t expected_chunks_;
  // Kept wider than the chunk index so that counting past the last possible index
  // cannot overflow; such an index then matches no chunk.
  std::int64_t next_index_ = 0;
  Session* session_ = nullptr;
  // The chunks query; a span's end, if it comes before the file's last chunk, is
  // kept in it, so that a resumed query asks for no chunk past the span either.
  std::shared_ptr<const ChunksQuery> chunks_query_;
  std::unique_ptr<FeedReader> chunks_;
  // Set when the stream reads a span rather than the whole file.
  std::optional<SpanLeft> span_left_;
  // The current chunk's bytes not yet handed out. They live in the current chunk
  // document, which stays valid until the cursor is advanced.
  const char* chunk_data_ = nullptr;
  std::size_t chunk_start_ = 0;
  std::size_t chunk_end_ = 0;
  bool done_ = false;
  bool closed_ = false;
};

// Whether an opening failure is the file's own: no fs.files document with that id,
// or one that does not describe a file that can be read. Any other failure means
// that the database could not answer (no server, a network failure, a timeout, an
// error of the server).
bool is_file_failure(const Error& failure);

// Opens a download stream on the file `id` of `bucket`. Sends the files query and,
// for a file with content, the chunks query; each is bounded by the operation
// timeout. Length 0 gives a stream that is already done and sends nothing to the
// chunks collection, and so does a chooser's kNothing. A span that does not lie
// in the file fails the opening.
Result<std::unique_ptr<DownloadStream>> open_download_stream(const Bucket& bucket, const ObjectId& id,
                                                             const SpanChooser& choose_span = {});

}  // namespace vandrel::store
