// The chunk cache: the batches of chunks that downloads read, shared by every
// download of the same version of a file (together or minutes apart), and kept,
// up to a bound in bytes, while they are hot.
//
// A feed is the cache's entry for one batch source (batch_source.h): the batches it
// brought, the readers that walk them, and its next fetch. A reader asks for the
// chunks of a version from a given chunk on, and then for its next batch: the cache
// gives it a kept batch, or starts the fetch that brings it (a task of its own, on
// the executor given at construction) and tells it when it is there. A reader only
// waits; its deadline ends its wait, never the fetch. A reader whose next batch was
// dropped, or whose feed stops before the chunks it wants, goes on in the cache from
// the chunk it needs next.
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
#include "store/gridfs/fetch_executor.h"

namespace vandrel::store {

// The bound of the process's cache when nothing else is set: a small server's share.
inline constexpr std::uint64_t kDefaultChunkCacheBytes = std::uint64_t{256} << 20;
// How many batches behind its feed's newest a reader's next batch stays held for it
// beyond the cache's bound: 16 MiB of batches of 2 MiB, more than the kernel's
// buffers let two readers of the same pace drift apart.
inline constexpr std::uint64_t kReadAhead = 8;

class ChunkCache;

// One reader's walk through the batches of a version, from a given chunk on.
// A reader belongs to one thread.
class ChunkReader {
 public:
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // The next chunk document (kGiven); it stays valid while the batch it lies in is
  // held (see batch()). After kEnd or kFailed (with `failure`) the reader gives
  // nothing more; never kBehind. A wait for a fetch ends at `scope`'s deadline, if
  // any, with the deadline's failure; the fetch runs under the operation timeout
  // of its own.
  Next next(const Scope& scope, const bson_t** document, std::optional<Error>& failure);
  // Whether next() would answer at once: the next document lies in the batch that
  // the reader holds, or in the batch it comes for next, which the cache keeps for
  // it; or the reader has given its last. False when next() may have to wait for a
  // fetch.
  bool next_ready() const;
  // The batch that the last document lies in; whoever holds it keeps the document's
  // bytes alive.
  const std::shared_ptr<const ChunksBatch>& batch() const { return batch_; }
  // The server's id of the feed's cursor; 0 when there is none. For diagnostics.
  std::int64_t cursor_id() const;

 private:
  friend class ChunkCache;
  struct Feed;
  using SourceMaker = std::function<std::unique_ptr<BatchSource>(std::int64_t first_index)>;
  using BatchCheck = std::function<bool(const ChunksBatch& batch, std::int64_t first_index)>;
  ChunkReader(ChunkCache& cache, std::uint64_t ticket, std::string version, std::int64_t first_index,
              std::int64_t end_index, SourceMaker make_source, BatchCheck check);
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
  // What it reads, and how a feed of its own would be made: set at the opening.
  const std::uint64_t ticket_;  // names the reader among the cache's
  const std::string version_;
  const std::int64_t end_index_;  // the chunk the reader stops before; 0: the file's last
  const SourceMaker make_source_;
  const BatchCheck check_;
  // Its place, changed by the cache on the reader's thread: the feed, the batch it
  // comes for next, and the chunk that batch starts at.
  std::shared_ptr<Feed> feed_;
  std::uint64_t next_seq_ = 0;
  std::int64_t next_index_;
  // In the first batch at a place, the documents before this chunk index are passed
  // over: a reader may start in the middle of a kept batch.
  std::int64_t skip_before_;
  bool opened_ = false;              // its first batch has come: the opening is over
  bool came_after_failure_ = false;  // it joined its feed once a fetch had failed
  bool first_batch_taken_ = false;
  bool first_counted_ = false;  // the opening counted its first batch as a hit or a miss
  std::shared_ptr<const ChunksBatch> batch_;
  bson_iter_t documents_{};
  bson_t document_{};
  bool finished_ = false;
};

class ChunkCache {
 public:
  using Clock = std::chrono::steady_clock;
  // A source of the feed's batches from the chunk `first_index` on.
  using SourceMaker = ChunkReader::SourceMaker;
  // Whether every chunk of a batch, whose first chunk has the index `first_index`,
  // fits the file's layout, so that the batch may be kept for others.
  using BatchCheck = ChunkReader::BatchCheck;

  // What a reader reads: a version of a file from one chunk on.
  struct Wanted {
    std::string version;          // names the file's version: the key of its batches
    std::int64_t first_index = 0;  // the first chunk to read
    std::int64_t end_index = 0;    // the chunk to stop before; 0: the file's last
  };

  // A cache whose fetches run on `fetches`, which outlives it.
  ChunkCache(std::uint64_t capacity_bytes, FetchExecutor& fetches);
  // Waits for the fetches in flight.
  ~ChunkCache();
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  // A bound of 0 keeps no batch beyond those that readers will come for.
  void set_capacity(std::uint64_t bytes) EXCLUDES(mutex_);

  // A reader of `wanted`: at a kept batch that holds its first chunk, at a feed of
  // the version whose next fetch brings it, or at a new feed from it whose source
  // `make_source` makes. Returns once the reader's first batch is there, with the
  // failure of the fetch that was to bring it, or at the end of `scope`'s time.
  // A fetch that the opening starts runs in `scope` (the request's operation
  // timeout), and goes on for the others that wait for it when this reader has
  // given up. `check` judges each batch fetched for a new feed.
  Result<std::unique_ptr<ChunkReader>> open(const Wanted& wanted, const SourceMaker& make_source,
                                            const BatchCheck& check, const Scope::Ptr& scope) EXCLUDES(mutex_);

  struct Figures {
    std::uint64_t bytes = 0;    // held by kept batches
    std::uint64_t batches = 0;  // kept
    // Feeds with readers or kept batches: each runs one chunks query, and the
    // figure is shown as the count of the cache's chunks queries.
    std::uint64_t queries = 0;
    // Since the start: batches that readers found there when they came for them,
    // batches they had to wait for, and batches fetched from the database.
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t fetched = 0;
  };
  Figures figures() EXCLUDES(mutex_);

 private:
  friend class ChunkReader;
  using Feed = ChunkReader::Feed;
  // What a change under the mutex leaves to do with it let go (settle()): feeds
  // that may have been left unread, whose sources let go of their cursors, and
  // feeds forgotten, to destroy.
  struct Aftermath {
    std::vector<std::shared_ptr<Feed>> unread;
    std::vector<std::shared_ptr<Feed>> ended;
  };

  // How a take ended: kGiven with `batch`, kEnd, or kFailed with `failure`.
  struct Taken {
    Next outcome = Next::kEnd;
    std::shared_ptr<const ChunksBatch> batch;
    std::optional<Error> failure;
    bool waited = false;  // the batch was not there when the reader came for it
  };
  // Brings `reader` the batch it comes for next, moving it to another place when
  // its feed cannot: kept, or fetched by a task that this waits for until `until`.
  // A fetch that this starts runs in `fetch_scope`, as an opening's or a next one.
  Taken take(MutexLock& lock, ChunkReader& reader, const Scope::Ptr& fetch_scope, FetchClass fetch_class,
             std::optional<Clock::time_point> until, Aftermath& after) REQUIRES(mutex_);
  // A later take, for ChunkReader: the batch, after which the reader comes for the
  // next one.
  Taken take_next(ChunkReader& reader, const Scope& scope) EXCLUDES(mutex_);

  // Places `reader` at its next chunk: a kept batch that holds it, a feed whose
  // next fetch brings it, or a new feed from it.
  void place(ChunkReader& reader) REQUIRES(mutex_);
  // Takes `reader` off its feed, and puts it at its next chunk elsewhere.
  void move(ChunkReader& reader, Aftermath& after) REQUIRES(mutex_);
  // Takes `reader` off its feed for good.
  void detach(ChunkReader& reader, Aftermath& after) REQUIRES(mutex_);
  // A reader comes for batch `seq` of `feed` next, or no longer does.
  void attach(Feed& feed, std::uint64_t seq) REQUIRES(mutex_);
  void detach_from(Feed& feed, std::uint64_t seq) REQUIRES(mutex_);
  // Whether `reader` takes the failure of its feed's failed fetch as its own.
  bool takes_failure(const Feed& feed, const ChunkReader& reader) const REQUIRES(mutex_);

  // The feed's transitions, one function each (the states: chunk_cache.cc).
  void start_fetch(const std::shared_ptr<Feed>& feed, const Scope::Ptr& scope, FetchClass fetch_class, std::uint64_t asker)
      REQUIRES(mutex_);
  // The task: fetches the batch that starts at `first_index`, on a fetch thread.
  void run_fetch(const std::shared_ptr<Feed>& feed, const Scope::Ptr& scope, std::int64_t first_index)
      EXCLUDES(mutex_);
  void fetch_given(Feed& feed, std::shared_ptr<const ChunksBatch> batch, bool keepable) REQUIRES(mutex_);
  void fetch_ended(Feed& feed) REQUIRES(mutex_);
  void fetch_failed(Feed& feed, Error failure) REQUIRES(mutex_);
  void start_release(Feed& feed) REQUIRES(mutex_);
  void release_done(Feed& feed) REQUIRES(mutex_);
  // Lets go of the cursors of the feeds that nobody reads now (their batches stay),
  // then destroys the feeds forgotten.
  void settle(Aftermath& after) EXCLUDES(mutex_);

  // Whether a reader will come for batch `seq` of `feed` soon enough to hold it.
  bool held_for_reader(const Feed& feed, std::uint64_t seq) const REQUIRES(mutex_);
  // Drops batches past the bound, least recently read first, and those of `touched`
  // (a feed whose readers just moved, if any) that may not be kept once no reader
  // holds them; feeds left with neither readers nor batches are forgotten.
  void trim(Feed* touched, Aftermath& after) REQUIRES(mutex_);
  // Forgets `feed` when it has neither readers nor batches nor a task.
  void forget_if_unused(Feed& feed, Aftermath& after) REQUIRES(mutex_);
  void check_invariants() const REQUIRES(mutex_);

  // The reader's side: ChunkReader calls these (and take_next()).
  void leave(ChunkReader& reader) EXCLUDES(mutex_);
  // The batch `seq` of `feed` when it is kept; null when it is yet to be fetched,
  // or was dropped.
  std::shared_ptr<const ChunksBatch> kept_batch(const Feed& feed, std::uint64_t seq) EXCLUDES(mutex_);
  std::int64_t cursor_id(const Feed& feed) EXCLUDES(mutex_);

  FetchExecutor& fetches_;
  Mutex mutex_;
  std::uint64_t capacity_ GUARDED_BY(mutex_);
  std::uint64_t bytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t hits_ GUARDED_BY(mutex_) = 0;
  std::uint64_t misses_ GUARDED_BY(mutex_) = 0;
  std::uint64_t fetched_ GUARDED_BY(mutex_) = 0;
  std::uint64_t tickets_ GUARDED_BY(mutex_) = 0;
  // Fetch tasks handed to the executor and not yet done; the destructor waits for 0.
  std::uint64_t tasks_ GUARDED_BY(mutex_) = 0;
  std::condition_variable tasks_done_;
  // Version -> its feeds, each with readers or kept batches.
  std::multimap<std::string, std::shared_ptr<Feed>> feeds_ GUARDED_BY(mutex_);
  // The kept batches that may be dropped, most recently read first: (feed, seq).
  std::list<std::pair<Feed*, std::uint64_t>> recent_ GUARDED_BY(mutex_);
};

}  // namespace vandrel::store
