// Chunk feeds: one chunks query whose batches every download stream of the same
// file, started at about the same time, reads.
//
// Many clients often fetch one file at once (a video shared in a chat, a page's
// large image, a release). Each stream with a query of its own would make the
// database find, sort and send the same chunks once per client; on a database that
// is slow to open a file, a few hundred of them queue for minutes. So a stream opens
// its chunks query through the session's feeds: while a feed of the same query (the
// same version of the file, the same first and end chunk, the same batch size)
// has fetched no more than its first batch, the stream joins it instead of sending a
// find of its own, and streams that open it while its find is in flight wait for
// that find.
//
// A feed's cursor is fetched by whichever reader first needs a batch that is not
// there yet; the others wait for it. A feed keeps a batch while a reader that has
// not read it may still come for it, and at most `kFeedWindow` batches: a reader
// that falls further behind the feed's fastest is told so (kBehind) and opens a
// query of its own from where it is. A lost cursor is resumed by the feed, once per
// loss, from the chunk after the last one it received; a failure that no new query
// mends is given to every reader that comes for the next batch. The cursor is
// closed ("killCursors" when the server still holds it) when the last reader
// leaves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "store/chunks_cursor.h"
#include "store/session.h"

namespace vandrel::store {

// How many batches a feed keeps at most for its slower readers: 16 MiB of batches
// of 2 MiB, more than the kernel's buffers let two readers of the same pace drift
// apart.
inline constexpr std::uint64_t kFeedWindow = 8;

class ChunkFeeds;

class ChunkFeed {
 public:
  enum class Take { kBatch, kEnd, kFailed, kBehind };

  ChunkFeed(Session& session, std::shared_ptr<const ChunksQuery> query, std::int64_t first_index,
            ChunkFeeds* registry, std::string key);
  ~ChunkFeed();
  ChunkFeed(const ChunkFeed&) = delete;
  ChunkFeed& operator=(const ChunkFeed&) = delete;

  // The batch numbered `seq` (0 is the find's), for a reader that has read those
  // before it: kept, or fetched now (by this thread, or by another that this one
  // waits for). On kFailed, `failure` says why.
  Take take(std::uint64_t seq, std::shared_ptr<const ChunksBatch>& batch, std::optional<Error>& failure);
  // A reader that waited for batch `seq` leaves.
  void leave(std::uint64_t seq);
  // The server's id of the cursor; 0 when there is none. For diagnostics.
  std::int64_t cursor_id() const;

 private:
  friend class ChunkFeeds;

  // A new reader waits for batch 0, if the feed is still young enough to join.
  bool join();
  // Sends the find, by the thread that made the feed; readers that joined wait.
  void open();
  // Waits for the find; its failure, if it failed.
  Status wait_opened();
  // Fetches the next batch with `lock` released; one fetch at a time.
  void fetch(std::unique_lock<std::mutex>& lock);
  // The next batch from the cursor, a new query from `next_index_` when there is
  // none, and one when a lost cursor may be resumed; no lock held.
  ChunksCursor::Fetch fetch_from_cursor(std::shared_ptr<const ChunksBatch>& batch, std::optional<Error>& failure);
  // Drops the batches that no reader will come for, and those past the window.
  void trim();
  std::uint64_t end_seq() const { return first_seq_ + batches_.size(); }

  Session& session_;
  const std::shared_ptr<const ChunksQuery> query_;
  ChunkFeeds* const registry_;
  const std::string key_;

  mutable std::mutex mutex_;
  std::condition_variable fetched_;
  std::deque<std::shared_ptr<const ChunksBatch>> batches_;
  std::uint64_t first_seq_ = 0;               // the number of batches_.front()
  std::map<std::uint64_t, int> waiting_for_;  // batch number -> readers that will come for it next
  bool fetching_ = true;                      // the find is the first fetch
  bool opened_ = false;
  bool ended_ = false;
  std::optional<Error> failure_;  // the fetch of batch end_seq() failed; with no batch, the find

  // Only the fetching thread touches these (handed over under mutex_).
  std::unique_ptr<ChunksCursor> cursor_;
  std::int64_t next_index_;  // the chunk index the next batch starts at
  bool resumed_ = false;     // a lost cursor was resumed and no chunk came since
  std::int64_t cursor_id_ = 0;  // a copy of the cursor's id, under mutex_
};

// One stream's reading of a feed: the batch it is in, and its documents in turn.
class FeedReader {
 public:
  enum class Next { kDocument, kEnd, kFailed, kBehind };

  explicit FeedReader(std::shared_ptr<ChunkFeed> feed) : feed_(std::move(feed)) {}
  ~FeedReader();
  FeedReader(const FeedReader&) = delete;
  FeedReader& operator=(const FeedReader&) = delete;

  // The next chunk document; it stays valid until the next call. After kEnd,
  // kFailed or kBehind the reader gives nothing more.
  Next next(const bson_t** document, std::optional<Error>& failure);
  std::int64_t cursor_id() const { return feed_->cursor_id(); }

 private:
  std::shared_ptr<ChunkFeed> feed_;
  std::uint64_t next_seq_ = 0;  // the batch this reader comes for next
  std::shared_ptr<const ChunksBatch> batch_;
  bson_iter_t documents_{};
  bson_t document_{};
  bool finished_ = false;
};

// The session's feeds that streams may still join, by query.
class ChunkFeeds {
 public:
  // A reader of the feed of `query` from `first_index` on: one that other streams
  // read and that has fetched no more than its first batch, or a new one whose find is sent now
  // under the session's read rules. With `alone`, always a new one that no other
  // stream joins (for a stream that fell behind its feed). Returns once the first
  // batch is there, or with the find's failure.
  Result<std::unique_ptr<FeedReader>> open(Session& session, std::shared_ptr<const ChunksQuery> query,
                                           std::int64_t first_index, bool alone = false);

 private:
  friend class ChunkFeed;
  // A feed that ends leaves the registry, unless another has taken its place.
  void forget(const std::string& key, const ChunkFeed* feed);

  struct Entry {
    const ChunkFeed* feed;
    std::weak_ptr<ChunkFeed> owner;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> feeds_;
};

}  // namespace vandrel::store
