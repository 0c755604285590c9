// The download stream: reads one GridFS file's content, chunk by chunk, into the
// caller's buffers.
//
// Opening finds the file's fs.files document, decodes its description and starts
// the chunks query (files_id equal to the file's _id, sorted by n). Reads then
// walk the chunks cursor, checking each chunk's index and size, and fill every
// buffer across chunk boundaries. The stream holds at most one chunk document and
// the batch the driver last received; it never holds the file.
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
  // failed fetch ends the stream (later reads give end-of-stream).
  ReadOutcome read(std::span<char> buffer);

  // Closes the chunks cursor ("killCursors" when the server still holds it) and
  // gives the client back to the pool. A second close is a failure.
  Status close();

  State state() const;
  const FileDescription& description() const { return description_; }
  // The file record decoded from the same fs.files document that opening read, or
  // the failure of that decoding. Taking it from here spares a second query and a
  // second pooled client while this stream holds one.
  const Result<gridfsFile>& record() const { return record_; }
  // The server's id of the chunks cursor: 0 before the query, and once the cursor
  // has reached its end or been closed. For diagnostics.
  std::int64_t server_cursor_id() const;

 private:
  friend Result<std::unique_ptr<DownloadStream>> open_download_stream(const Bucket& bucket, const ObjectId& id,
                                                                       const SpanChooser& choose_span);

  // A cursor over the file's chunks with the client it runs on. The cursor goes
  // before the client: members are destroyed in reverse order.
  struct ChunksCursor {
    ClientLease client;
    CollectionHandle collection;
    CursorHandle cursor;
    // The first chunk document, already taken from the cursor while opening (the
    // query is sent then), or null when the query found none; and whether a read
    // has taken it.
    const bson_t* first = nullptr;
    bool first_taken = false;
  };

  enum class Load { kLoaded, kNoMoreChunks, kFailed };

  // What is left of a span being read: the bytes to skip at the start of the
  // next chunk (its first chunk), and the bytes still to hand out.
  struct SpanLeft {
    std::size_t skip = 0;
    std::int64_t bytes = 0;
  };
  // Narrows the chunk just loaded to the span's bytes.
  void narrow_chunk_to_span();

  DownloadStream(FileDescription description, std::int32_t expected_chunks, std::optional<ChunksCursor> chunks);

  // Makes the next chunk document current; on kFailed, `failure` says why.
  Load load_next_chunk(std::optional<Error>& failure);
  bool next_chunk_document(const bson_t** document);
  // Destroys the cursor (sending "killCursors" if the server still holds it),
  // then gives back the client.
  void release_cursor();

  FileDescription description_;
  Result<gridfsFile> record_ = Error{"no file record"};
  std::int32_t expected_chunks_;
  // Kept wider than the chunk index so that counting past the last possible index
  // cannot overflow; such an index then matches no chunk.
  std::int64_t next_index_ = 0;
  std::optional<ChunksCursor> chunks_;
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

// Opens a download stream on the file `id` of `bucket`. Sends the files query and,
// for a file with content, the chunks query; each is bounded by the operation
// timeout. Length 0 gives a stream that is already done and sends nothing to the
// chunks collection, and so does a chooser's kNothing. A span that does not lie
// in the file fails the opening.
Result<std::unique_ptr<DownloadStream>> open_download_stream(const Bucket& bucket, const ObjectId& id,
                                                             const SpanChooser& choose_span = {});

}  // namespace vandrel::store
