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
// query of its own, and streams that open it while its first fetch is in flight
// wait for that fetch.
//
// A feed's source (batch_source.h) is fetched by whichever reader first needs a
// batch that is not there yet; the others wait for it. A feed keeps a batch while a
// reader that has not read it may still come for it, and at most `kFeedWindow`
// batches: a reader that falls further behind the feed's fastest is told so
// (kBehind) and opens a query of its own from where it is. A failed fetch is given
// to every reader that comes for the batch it was to bring. The source ends (for a
// query: its cursor is closed) when the last reader leaves.
//
// A stream that joined a feed whose first fetch failed for the database's reason
// (the database unreachable, or the time of the stream that made the feed run
// out) does not take that failure as its own: it opens again, within its own time.
// A failure of the file's own is shared.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "common/result.h"
#include "store/batch_source.h"

namespace vandrel::store {

// How many batches a feed keeps at most for its slower readers: 16 MiB of batches
// of 2 MiB, more than the kernel's buffers let two readers of the same pace drift
// apart.
inline constexpr std::uint64_t kFeedWindow = 8;

class ChunkFeeds;

class ChunkFeed {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Take { kBatch, kEnd, kFailed, kBehind };

  ChunkFeed(std::unique_ptr<BatchSource> source, ChunkFeeds* registry, std::string key);
  ~ChunkFeed();
  ChunkFeed(const ChunkFeed&) = delete;
  ChunkFeed& operator=(const ChunkFeed&) = delete;

  // The batch numbered `seq` (0 is the first fetch's), for a reader that has read
  // those before it: kept, or fetched now (by this thread, or by another that this
  // one waits for). On kFailed, `failure` says why.
  Take take(std::uint64_t seq, std::shared_ptr<const ChunksBatch>& batch, std::optional<Error>& failure)
      EXCLUDES(mutex_);
  // A reader that would have come for batch `seq` next leaves.
  void leave(std::uint64_t seq) EXCLUDES(mutex_);
  // The server's id of the source's cursor; 0 when there is none. For diagnostics.
  std::int64_t cursor_id() const EXCLUDES(mutex_);

 private:
  friend class ChunkFeeds;

  // A new reader comes for batch 0, if the feed is still young enough to join.
  bool join() EXCLUDES(mutex_);
  // The first fetch, by the thread that made the feed; readers that joined wait.
  void open() EXCLUDES(mutex_);
  // Waits for the first fetch, until `until` at the latest; its failure, if it
  // failed, or the deadline's.
  Status wait_opened(std::optional<Clock::time_point> until) EXCLUDES(mutex_);
  // Fetches the next batch from the source with the mutex let go meanwhile; one
  // fetch at a time.
  void fetch() REQUIRES(mutex_);
  // Drops the batches that no reader will come for, and those past the window.
  void trim() REQUIRES(mutex_);
  // What the code relies on, checked in debug builds.
  void check_invariants() const REQUIRES(mutex_);
  std::uint64_t end_seq() const REQUIRES(mutex_) { return first_seq_ + batches_.size(); }

  ChunkFeeds* const registry_;
  const std::string key_;  // empty for a feed of one reader, which no other joins

  // Touched only by the thread whose fetch is in progress (the one that set
  // `fetching_`), with the mutex let go, and at the end by the destructor.
  const std::unique_ptr<BatchSource> source_;

  mutable Mutex mutex_;
  // Signalled, under mutex_, when a fetch ends.
  std::condition_variable fetched_;
  std::deque<std::shared_ptr<const ChunksBatch>> batches_ GUARDED_BY(mutex_);
  std::uint64_t first_seq_ GUARDED_BY(mutex_) = 0;  // the number of batches_.front()
  // Batch number -> the readers that will come for it next.
  std::map<std::uint64_t, int> waiting_for_ GUARDED_BY(mutex_);
  bool fetching_ GUARDED_BY(mutex_) = false;
  bool opened_ GUARDED_BY(mutex_) = false;  // the first fetch has ended
  bool ended_ GUARDED_BY(mutex_) = false;   // the source has no more batches
  // The fetch of batch end_seq() failed; with no batch ever fetched, the first.
  std::optional<Error> failure_ GUARDED_BY(mutex_);
  std::int64_t cursor_id_ GUARDED_BY(mutex_) = 0;  // the source's, after its last fetch
};

// One stream's reading of a feed: the batch it is in, and its documents in turn.
// A reader belongs to one thread.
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

// The feeds that streams may still join, by key.
class ChunkFeeds {
 public:
  using Clock = ChunkFeed::Clock;
  using SourceMaker = std::function<std::unique_ptr<BatchSource>()>;

  // A reader of the feed under `key`: one that other streams read and that has
  // fetched no more than its first batch, or a new one whose source `make_source`
  // makes and whose first fetch is made now, by this thread. An empty key always
  // makes a new feed that no other stream joins (for a stream that fell behind its
  // feed). Returns once the first batch is there, or with the first fetch's failure,
  // or with the deadline's failure when `until` comes first.
  Result<std::unique_ptr<FeedReader>> open(const std::string& key, const SourceMaker& make_source,
                                           std::optional<Clock::time_point> until = std::nullopt) EXCLUDES(mutex_);

  // The number of feeds that streams may still join. For tests.
  std::size_t joinable() EXCLUDES(mutex_);

 private:
  friend class ChunkFeed;
  // A feed that ends leaves the registry, unless another has taken its place.
  void forget(const std::string& key, const ChunkFeed* feed) EXCLUDES(mutex_);

  struct Entry {
    const ChunkFeed* feed;
    std::weak_ptr<ChunkFeed> owner;
  };
  Mutex mutex_;
  std::map<std::string, Entry> feeds_ GUARDED_BY(mutex_);
};

}  // namespace vandrel::store
