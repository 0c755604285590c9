// The chunk cache: the batches of chunks that downloads read, shared by every
// download of the same version of a file, and kept while they are hot.
//
// Three things, one name each: a chunks query (ChunksQuery, chunks_cursor.h) is
// what the database is asked for, a file's chunks from a given index on; the find
// (and its getMores, or the lookups of lookup_source.h) is how a batch source asks
// it; a feed is the cache's entry for one batch source: the batches it brought, the
// readers that walk them, and its next fetch.
//
// Many clients often fetch one file (a video shared in a chat, a page's large image,
// a release), together or minutes apart. Each with a chunks query of its own would
// make the database find, sort and send the same chunks once per client, and each
// delivery would hold a copy of them. So every download reads its chunks through
// the cache: a feed's batches (batch_source.h) go into the cache as they come,
// keyed by the version of the file (the bytes of its file record, so a file replaced
// under the same _id never gets another version's chunks) and by the chunks they
// hold, and a download that needs a chunk that a kept batch holds reads that batch.
// A download that needs a chunk that the cache does not hold joins a feed of the
// same version whose next fetch brings it (those that read together share one
// feed), or starts a feed of its own from that chunk.
//
// A feed's next batch is fetched by whichever of its readers first needs it; the
// others wait for it. Batches are kept up to a bound in bytes, least recently read
// first out, except those that a reader of their feed will still come for next
// (within `kReadAhead` batches of the newest), which stay until it has read them.
// A reader whose next batch was dropped is told so (kBehind) and goes on by the
// cache or a feed of its own from where it is. A batch that holds a chunk that does
// not fit the file's layout goes to the readers of its feed only, and is never kept
// for others. A feed's source ends (its cursor closed, "killCursors" when the
// server still holds it) when its last reader leaves; its kept batches stay, and a
// reader that comes for what follows them starts it again from there. A fetch that
// fails for the database's reason fails the readers that were there; a reader that
// comes to the feed later goes on elsewhere (kBehind), within its own time.
//
// A download that joined a feed whose first fetch for it failed for the database's
// reason (the database unreachable, or the time of the download that started the
// fetch run out) does not take that failure as its own: it tries again within its
// own time. A failure of the file's own is shared.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/result.h"
#include "common/scope.h"
#include "store/gridfs/batch_source.h"

namespace vandrel::store {

// The bound of the process's cache when nothing else is set: a small server's share.
inline constexpr std::uint64_t kDefaultChunkCacheBytes = std::uint64_t{256} << 20;
// How many batches behind its feed's newest a reader's next batch stays held for it
// beyond the cache's bound: 16 MiB of batches of 2 MiB, more than the kernel's
// buffers let two readers of the same pace drift apart.
inline constexpr std::uint64_t kReadAhead = 8;

class ChunkCache;

// One reader's walk through the batches of a feed, from a given chunk on.
// A reader belongs to one thread.
class ChunkReader {
 public:
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // The next chunk document (kGiven); it stays valid while the batch it lies in is
  // held (see batch()). After kEnd, kFailed (with `failure`) or kBehind the reader
  // gives nothing more. A fetch that this reader makes runs in `scope`.
  Next next(const Scope& scope, const bson_t** document, std::optional<Error>& failure);
  // Whether next() would answer at once: the next document lies in the batch that
  // the reader holds, or in the batch it comes for next, which the cache keeps for
  // it; or the reader has given its last. False when next() may have to fetch or
  // wait for another reader's fetch.
  bool next_ready() const;
  // The batch that the last document lies in; whoever holds it keeps the document's
  // bytes alive.
  const std::shared_ptr<const ChunksBatch>& batch() const { return batch_; }
  // The server's id of the feed's cursor; 0 when there is none. For diagnostics.
  std::int64_t cursor_id() const;

 private:
  friend class ChunkCache;
  struct Feed;
  ChunkReader(ChunkCache& cache, std::shared_ptr<Feed> feed, std::uint64_t seq, std::int64_t first_index);
  // Leaves the feed: the reader comes for nothing more.
  void finish();
  // Whether next() passes over `document`: in the reader's first batch, a chunk
  // that counts before the reader's first.
  bool passes_over(const bson_t* document) const;
  // Whether next() finds in `documents` (the entries after the reader's place in a
  // batch) something to answer with: a document it does not pass over, or an entry
  // that is none.
  bool answers_from(const bson_iter_t& documents, bool first_batch) const;

  ChunkCache& cache_;
  std::shared_ptr<Feed> feed_;
  std::uint64_t next_seq_;  // the batch this reader comes for next
  // In the first batch, the documents before this chunk index are passed over: a
  // reader may start in the middle of a kept batch.
  std::int64_t first_index_;
  bool first_batch_taken_ = false;
  std::int64_t wanted_end_ = 0;  // the chunk the reader stops before; 0: the file's last
  std::uint64_t ticket_ = 0;     // the order in which it joined its feed
  std::shared_ptr<const ChunksBatch> batch_;
  bson_iter_t documents_{};
  bson_t document_{};
  bool finished_ = false;
};

class ChunkCache {
 public:
  using Clock = std::chrono::steady_clock;
  // A source of the feed's batches from the chunk `first_index` on.
  using SourceMaker = std::function<std::unique_ptr<BatchSource>(std::int64_t first_index)>;
  // Whether every chunk of a batch, whose first chunk has the index `first_index`,
  // fits the file's layout, so that the batch may be kept for others.
  using BatchCheck = std::function<bool(const ChunksBatch& batch, std::int64_t first_index)>;

  // What a reader reads: a version of a file from one chunk on.
  struct Wanted {
    std::string version;          // names the file's version: the key of its batches
    std::int64_t first_index = 0;  // the first chunk to read
    std::int64_t end_index = 0;    // the chunk to stop before; 0: the file's last
  };

  explicit ChunkCache(std::uint64_t capacity_bytes);
  ~ChunkCache();
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  // The cache of the process's downloads (kDefaultChunkCacheBytes until start-up sets
  // its bound).
  static ChunkCache& process();
  // A bound of 0 keeps no batch beyond those that readers will come for.
  void set_capacity(std::uint64_t bytes) EXCLUDES(mutex_);

  // A reader of `wanted`: at a kept batch that holds its first chunk, at a feed of
  // the version whose next fetch brings it, or at a new feed from it whose source
  // `make_source` makes. Returns once the reader's first batch is there (fetched by
  // this thread in `scope`, or by another that this one waits for until the end of
  // `scope`), with the first fetch's failure, or with the end of `scope`'s time.
  // `check` judges each batch fetched for a new feed.
  Result<std::unique_ptr<ChunkReader>> open(const Wanted& wanted, const SourceMaker& make_source,
                                            const BatchCheck& check, const Scope& scope) EXCLUDES(mutex_);

  struct Figures {
    std::uint64_t bytes = 0;    // held by kept batches
    std::uint64_t batches = 0;  // kept
    // Feeds with readers or kept batches: each runs one chunks query, and the
    // figure is shown as the count of the cache's chunks queries.
    std::uint64_t queries = 0;
    // Since the start: batches that readers found there when they came for them,
    // batches they had to wait for (fetched by them or by another reader), and
    // batches fetched from the database.
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t fetched = 0;
  };
  Figures figures() EXCLUDES(mutex_);

 private:
  friend class ChunkReader;
  using Feed = ChunkReader::Feed;

  // Where a reader starts: a feed and the batch it comes for first.
  struct Place {
    std::shared_ptr<Feed> feed;
    std::uint64_t seq = 0;
  };
  std::optional<Place> find_place(const Wanted& wanted) REQUIRES(mutex_);
  // A reader joins `feed` at batch `seq`; returns its ticket, the order in which it
  // joined.
  std::uint64_t join(Feed& feed, std::uint64_t seq) REQUIRES(mutex_);
  // A reader comes for batch `seq` of `feed` next, or no longer does.
  void attach(Feed& feed, std::uint64_t seq) REQUIRES(mutex_);
  void detach(Feed& feed, std::uint64_t seq) REQUIRES(mutex_);
  // What a reader asks of its feed: batch `seq`, for the reader that joined it with
  // `ticket`.
  struct BatchRequest {
    std::uint64_t seq = 0;
    std::uint64_t ticket = 0;
    // The batch was counted as a hit or a miss already: the opening counts the
    // reader's first batch, which the reader's first take_next() then reads.
    bool counted = false;
  };
  // How a take ended: kGiven with `batch`, kFailed with `failure` (a wait for
  // another thread's fetch that outlasts its time fails with the deadline).
  // `fetched_here` when this thread made the fetch that brought the batch or the
  // failure.
  struct Taken {
    Next outcome = Next::kEnd;
    std::shared_ptr<const ChunksBatch> batch;
    std::optional<Error> failure;
    bool fetched_here = false;
  };
  // The opening's take: the first batch of a reader that has just joined `feed`,
  // kept, or fetched now (by this thread in `scope`, or by another that this one
  // waits for until the end of `scope`'s time). The reader stays at the batch.
  Taken take_opening(MutexLock& lock, Feed& feed, const BatchRequest& request, const Scope& scope)
      REQUIRES(mutex_);
  // A later take, for ChunkReader: the batch, kept or fetched now (by this thread in
  // `scope`, or by another that this one waits for as long as it takes); the reader
  // then comes for the batch after it.
  Taken take_next(Feed& feed, const BatchRequest& request, const Scope& scope) EXCLUDES(mutex_);
  // What both takes share: the batch `request.seq`, kept or fetched now, without
  // moving the reader; a wait for another thread's fetch ends at `until`, if set.
  Taken await_batch(MutexLock& lock, Feed& feed, const BatchRequest& request, const Scope& scope,
                    std::optional<Clock::time_point> until) REQUIRES(mutex_);
  // Fetches the feed's next batch with the mutex let go meanwhile.
  void fetch(MutexLock& lock, Feed& feed, const Scope& scope) REQUIRES(mutex_);
  // Whether a reader will come for batch `seq` of `feed` soon enough to hold it.
  bool held_for_reader(const Feed& feed, std::uint64_t seq) const REQUIRES(mutex_);
  // Drops batches past the bound, least recently read first, and those of `touched`
  // (a feed whose readers just moved, if any) that may not be kept once no reader
  // holds them; feeds left with neither readers nor batches are moved to `ended`
  // (to end with the mutex let go).
  void trim(Feed* touched, std::vector<std::shared_ptr<Feed>>& ended) REQUIRES(mutex_);
  // Moves `feed` to `ended` when it has neither readers nor batches.
  void forget_if_unused(Feed& feed, std::vector<std::shared_ptr<Feed>>& ended) REQUIRES(mutex_);
  void check_invariants() const REQUIRES(mutex_);

  // The reader's side: ChunkReader calls these (and take_next()).
  void leave(const std::shared_ptr<Feed>& feed, std::uint64_t seq) EXCLUDES(mutex_);
  // The batch `seq` of `feed` when it is kept; null when it is yet to be fetched,
  // or was dropped.
  std::shared_ptr<const ChunksBatch> kept_batch(const Feed& feed, std::uint64_t seq) EXCLUDES(mutex_);
  std::int64_t cursor_id(const Feed& feed) EXCLUDES(mutex_);

  Mutex mutex_;
  std::uint64_t capacity_ GUARDED_BY(mutex_);
  std::uint64_t bytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t hits_ GUARDED_BY(mutex_) = 0;
  std::uint64_t misses_ GUARDED_BY(mutex_) = 0;
  std::uint64_t fetched_ GUARDED_BY(mutex_) = 0;
  // Version -> its feeds, each with readers or kept batches.
  std::multimap<std::string, std::shared_ptr<Feed>> feeds_ GUARDED_BY(mutex_);
  // The kept batches that may be dropped, most recently read first: (feed, seq).
  std::list<std::pair<Feed*, std::uint64_t>> recent_ GUARDED_BY(mutex_);
};

}  // namespace vandrel::store
