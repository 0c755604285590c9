// The chunk cache: the feeds of each version and their kept batches, the bound in
// bytes and the order of reading that it drops by, and a reader's walk through the
// batches' documents.
#include "store/gridfs/chunk_cache.h"

#include <algorithm>
#include <cassert>
#include <string_view>
#include <utility>

#include "store/gridfs/chunk_index.h"

namespace vandrel::store {
namespace {

constexpr std::string_view kBatchNotDocuments = "invalid response from server, a batch entry is not a document";
}  // namespace

// One feed: the batches of one batch source (one chunks query of one version, from
// one chunk on), and the readers that walk them. Its lifetime, each change made
// under the cache's mutex:
//
//   state      entered when                                  left when
//   ---------- --------------------------------------------- -------------------------------------------
//   made       open() finds neither a kept batch that holds  its first reader comes for batch 0 and
//              the chunk nor a feed whose next fetch brings  fetches it (fetching)
//              it; entered in the cache under its version
//   fetching   a reader comes for batch `fetched` and no     the source answers: a batch (reading), its
//              fetch is in flight; the mutex is let go, the  end (ended) or a failure (failed); those
//              feed's other readers wait on `fetch_done`     who waited are woken
//   reading    a batch came: readers walk the kept batches   a reader comes for the batch after the
//                                                            newest (fetching), or the last reader
//                                                            leaves (released)
//   released   the last reader left while the source could   a reader comes for batch `fetched`: its
//              still fetch: the source lets go of its        fetch starts the source again from
//              cursor ("killCursors"), the batches stay      `next_index` (fetching)
//   ended      the source has no more batches                forgotten only
//   failed     a fetch failed: the readers there then take   forgotten only; no reader joins it at
//              the failure, later ones go on elsewhere       its next fetch again
//   forgotten  in any state, once it has no readers, no      - (out of the cache; destroyed, its source
//              kept batch and no fetch in flight (trim)      with it, with the mutex let go)
//
// Its fields name the mutex that guards them: the cache's, which `mutex` refers to.
struct ChunkReader::Feed {
  explicit Feed(Mutex& cache_mutex) : mutex(cache_mutex) {}
  // Tells the thread-safety check what holds by construction: the feed's mutex is
  // its cache's, so a thread that holds the cache's holds the feed's.
  void held([[maybe_unused]] const Mutex& cache_mutex) const REQUIRES(cache_mutex) ASSERT_CAPABILITY(mutex) {
    assert(&mutex == &cache_mutex);
  }

  Mutex& mutex;
  // Set when the feed is made, before any other thread sees it; never changed.
  std::string version;
  std::int64_t first_index = 0;
  std::int64_t end_index = 0;  // 0: up to the file's last chunk
  ChunkCache::BatchCheck check;
  // Touched only by the thread whose fetch (or release) is in progress, with the
  // cache's mutex let go, and by the destructor.
  std::unique_ptr<BatchSource> source;

  struct Kept {
    std::shared_ptr<const ChunksBatch> batch;
    std::int64_t first_index = 0;  // the chunk index its first document stands at
    std::uint64_t bytes = 0;
    // Every chunk fits the file's layout: others may read it, and it may be kept
    // after its readers have passed it.
    bool keepable = false;
    std::list<std::pair<Feed*, std::uint64_t>>::iterator recent;  // its place in the cache's order, if keepable
  };
  // Batch number -> batch, with gaps where dropped.
  std::map<std::uint64_t, Kept> batches GUARDED_BY(mutex);
  // Batches fetched; the next fetch brings this number.
  std::uint64_t fetched GUARDED_BY(mutex) = 0;
  // The chunk index the next fetch starts at.
  std::int64_t next_index GUARDED_BY(mutex) = 0;
  // Batch number -> readers that come for it next.
  std::map<std::uint64_t, int> waiting_for GUARDED_BY(mutex);
  bool fetching GUARDED_BY(mutex) = false;  // a fetch or a release is in progress
  bool ended GUARDED_BY(mutex) = false;     // the source has no more batches
  // The fetch of batch `fetched` failed.
  std::optional<Error> failure GUARDED_BY(mutex);
  // Readers that have joined the feed so far, and of those, the ones that joined
  // before the failure.
  std::uint64_t joined GUARDED_BY(mutex) = 0;
  std::uint64_t joined_before_failure GUARDED_BY(mutex) = 0;
  bool source_idle GUARDED_BY(mutex) = false;  // released since the last fetch
  std::int64_t cursor_id GUARDED_BY(mutex) = 0;  // the source's, after its last fetch
  // Signalled, with `mutex` held, when a fetch or a release ends.
  std::condition_variable fetch_done;
};

// ---- The cache ------------------------------------------------------------------

ChunkCache::ChunkCache(std::uint64_t capacity_bytes) : capacity_(capacity_bytes) {}

ChunkCache::~ChunkCache() = default;

ChunkCache& ChunkCache::process() {
  static ChunkCache cache(kDefaultChunkCacheBytes);
  return cache;
}

void ChunkCache::set_capacity(std::uint64_t bytes) {
  std::vector<std::shared_ptr<Feed>> ended;
  MutexLock lock(mutex_);
  capacity_ = bytes;
  trim(nullptr, ended);
  lock.unlock();
}

ChunkCache::Figures ChunkCache::figures() {
  MutexLock lock(mutex_);
  Figures figures{bytes_, 0, feeds_.size(), hits_, misses_, fetched_};
  for (const auto& [version, feed] : feeds_) {
    feed->held(mutex_);
    figures.batches += feed->batches.size();
  }
  return figures;
}

std::optional<ChunkCache::Place> ChunkCache::find_place(const Wanted& wanted) {
  const auto [first, last] = feeds_.equal_range(wanted.version);
  // A kept batch that holds the chunk costs the database nothing.
  for (auto it = first; it != last; ++it) {
    const auto& feed = it->second;
    feed->held(mutex_);
    for (const auto& [seq, kept] : feed->batches) {
      if (kept.keepable && kept.first_index <= wanted.first_index &&
          wanted.first_index < kept.first_index + kept.batch->count) {
        return Place{feed, seq};
      }
    }
  }
  // A feed whose next fetch brings it is shared.
  for (auto it = first; it != last; ++it) {
    const auto& feed = it->second;
    feed->held(mutex_);
    if (feed->next_index == wanted.first_index && !feed->ended && !feed->failure) return Place{feed, feed->fetched};
  }
  return std::nullopt;
}

void ChunkCache::attach(Feed& feed, std::uint64_t seq) {
  feed.held(mutex_);
  ++feed.waiting_for[seq];
}

std::uint64_t ChunkCache::join(Feed& feed, std::uint64_t seq) {
  feed.held(mutex_);
  attach(feed, seq);
  return ++feed.joined;
}

void ChunkCache::detach(Feed& feed, std::uint64_t seq) {
  feed.held(mutex_);
  auto found = feed.waiting_for.find(seq);
  assert(found != feed.waiting_for.end());
  if (--found->second == 0) feed.waiting_for.erase(found);
}

bool ChunkCache::held_for_reader(const Feed& feed, std::uint64_t seq) const {
  feed.held(mutex_);
  // The batch that a reader comes for next is held for it, wherever the reader is.
  if (feed.waiting_for.contains(seq)) return true;
  // So are the batches ahead of a reader up to the newest, when it is within reach
  // of the newest: readers of one feed at about the same pace drift apart by a few
  // batches, and each batch is then read from the database once for all of them.
  const std::uint64_t oldest_held = feed.fetched > kReadAhead ? feed.fetched - kReadAhead : 0;
  const auto reader = feed.waiting_for.lower_bound(oldest_held);
  return reader != feed.waiting_for.end() && reader->first <= seq;
}

Result<std::unique_ptr<ChunkReader>> ChunkCache::open(const Wanted& wanted, const SourceMaker& make_source,
                                                      const BatchCheck& check, const Scope& scope) {
  const std::optional<Clock::time_point> until = scope.deadline();
  std::vector<std::shared_ptr<Feed>> ended;  // ended after the mutex is let go
  MutexLock lock(mutex_);
  for (;;) {
    std::optional<Place> place = find_place(wanted);
    if (!place) {
      auto feed = std::make_shared<Feed>(mutex_);
      feed->held(mutex_);
      feed->version = wanted.version;
      feed->first_index = feed->next_index = wanted.first_index;
      feed->end_index = wanted.end_index;
      feed->check = check;
      feed->source = make_source(wanted.first_index);
      feeds_.emplace(wanted.version, feed);
      place = Place{std::move(feed), 0};
    }
    Feed& feed = *place->feed;
    const std::uint64_t ticket = join(feed, place->seq);
    const Taken taken = take_opening(lock, feed, BatchRequest{place->seq, ticket}, scope);
    if (taken.outcome == Next::kGiven || taken.outcome == Next::kEnd) {
      std::unique_ptr<ChunkReader> reader(new ChunkReader(*this, place->feed, place->seq, wanted.first_index));
      reader->wanted_end_ = wanted.end_index;
      reader->ticket_ = ticket;
      trim(&feed, ended);
      lock.unlock();
      return reader;
    }
    detach(feed, place->seq);
    trim(&feed, ended);
    if (taken.outcome == Next::kBehind) continue;  // dropped meanwhile: look again
    // The first fetch for this reader failed (or the wait for it outlasted this
    // reader's time, which ends the opening below). Another download's fetch that failed
    // for the database's reason may have run out of that download's time, or met a
    // moment of the database's that has passed: this one tries again within its own
    // time. Its own fetch's failure, a failure of the file's own, and the end of its
    // own time are final.
    const bool own_time_left = !until || Clock::now() < *until;
    if (taken.fetched_here || taken.failure->subjects_own() || !own_time_left) return *taken.failure;
  }
}

ChunkCache::Taken ChunkCache::take_opening(MutexLock& lock, Feed& feed, const BatchRequest& request,
                                            const Scope& scope) {
  return await_batch(lock, feed, request, scope, scope.deadline());
}

ChunkCache::Taken ChunkCache::take_next(Feed& feed, const BatchRequest& request, const Scope& scope) {
  std::vector<std::shared_ptr<Feed>> ended;
  MutexLock lock(mutex_);
  Taken taken = await_batch(lock, feed, request, scope, std::nullopt);
  feed.held(mutex_);
  if (taken.outcome == Next::kGiven) {
    detach(feed, request.seq);
    attach(feed, request.seq + 1);
    // Read now: the last to be dropped.
    const Feed::Kept& kept = feed.batches.at(request.seq);
    if (kept.keepable) recent_.splice(recent_.begin(), recent_, kept.recent);
  }
  trim(&feed, ended);
  lock.unlock();
  return taken;
}

ChunkCache::Taken ChunkCache::await_batch(MutexLock& lock, Feed& feed, const BatchRequest& request,
                                          const Scope& scope, std::optional<Clock::time_point> until) {
  feed.held(mutex_);
  Taken taken;
  bool was_there = true;  // the batch was there when the reader came for it
  for (;;) {
    assert(request.seq <= feed.fetched);
    if (request.seq < feed.fetched) {
      auto kept = feed.batches.find(request.seq);
      if (kept == feed.batches.end()) {
        taken.outcome = Next::kBehind;
        return taken;
      }
      taken.outcome = Next::kGiven;
      taken.batch = kept->second.batch;
      if (!request.counted) ++(was_there ? hits_ : misses_);
      return taken;
    }
    if (feed.failure) {
      // A failure of the database's is given to the readers that were there when
      // it came; one that came later (to the kept batches) does not take it as its
      // own but goes on elsewhere, within its own time. The file's own is everyone's.
      if (!feed.failure->subjects_own() && request.ticket > feed.joined_before_failure) {
        taken.outcome = Next::kBehind;
        return taken;
      }
      taken.outcome = Next::kFailed;
      taken.failure = feed.failure;
      return taken;
    }
    if (feed.ended) {
      taken.outcome = Next::kEnd;
      return taken;
    }
    if (!feed.fetching) {
      fetch(lock, feed, scope);
      taken.fetched_here = true;
      was_there = false;
      continue;
    }
    was_there = false;
    if (!until) {
      lock.wait(feed.fetch_done);
    } else if (!lock.wait_until(feed.fetch_done, *until) && feed.fetching) {
      taken.outcome = Next::kFailed;
      taken.failure = Error{std::string(Scope::kDeadlineExceeded)};
      return taken;
    }
  }
}

void ChunkCache::fetch(MutexLock&, Feed& feed, const Scope& scope) {
  feed.held(mutex_);
  assert(!feed.fetching && !feed.ended && !feed.failure);
  feed.fetching = true;
  feed.source_idle = false;
  const std::int64_t first_index = feed.next_index;
  mutex_.unlock();
  std::shared_ptr<const ChunksBatch> batch;
  std::optional<Error> failure;
  const Next fetched = feed.source->fetch(scope, batch, failure);
  const std::int64_t cursor_id = feed.source->cursor_id();
  const bool keepable = fetched == Next::kGiven && feed.check && feed.check(*batch, first_index);
  mutex_.lock();
  feed.fetching = false;
  feed.cursor_id = cursor_id;
  switch (fetched) {
    case Next::kGiven: {
      Feed::Kept kept{batch, first_index, batch->reply ? batch->reply->get()->len : 0, keepable, {}};
      if (keepable) kept.recent = recent_.insert(recent_.begin(), {&feed, feed.fetched});
      bytes_ += kept.bytes;
      ++fetched_;
      feed.batches.emplace(feed.fetched, std::move(kept));
      ++feed.fetched;
      feed.next_index += batch->count;
      break;
    }
    case Next::kEnd:
    case Next::kBehind:  // no source answers so
      feed.ended = true;
      break;
    case Next::kFailed:
      feed.failure = std::move(failure);
      feed.joined_before_failure = feed.joined;
      break;
  }
  feed.fetch_done.notify_all();
}

void ChunkCache::trim(Feed* touched, std::vector<std::shared_ptr<Feed>>& ended) {
  // Batches that may not be kept go as soon as no reader holds them. Only a feed
  // that a reader has just moved in, joined or left can have such batches to drop.
  if (touched) {
    touched->held(mutex_);
    for (auto it = touched->batches.begin(); it != touched->batches.end();) {
      if (!it->second.keepable && !held_for_reader(*touched, it->first)) {
        bytes_ -= it->second.bytes;
        it = touched->batches.erase(it);
      } else {
        ++it;
      }
    }
    forget_if_unused(*touched, ended);
  }
  // Past the bound, the batches read least recently go first, but for those that a
  // reader will come for next.
  for (auto it = recent_.end(); bytes_ > capacity_ && it != recent_.begin();) {
    --it;
    auto [feed, seq] = *it;
    feed->held(mutex_);
    if (held_for_reader(*feed, seq)) continue;
    auto kept = feed->batches.find(seq);
    bytes_ -= kept->second.bytes;
    feed->batches.erase(kept);
    it = recent_.erase(it);
    forget_if_unused(*feed, ended);
  }
  check_invariants();
}

void ChunkCache::forget_if_unused(Feed& feed, std::vector<std::shared_ptr<Feed>>& ended) {
  feed.held(mutex_);
  if (!feed.waiting_for.empty() || !feed.batches.empty() || feed.fetching) return;
  const auto [first, last] = feeds_.equal_range(feed.version);
  for (auto it = first; it != last; ++it) {
    if (it->second.get() == &feed) {
      ended.push_back(std::move(it->second));
      feeds_.erase(it);
      return;
    }
  }
}

void ChunkCache::check_invariants() const {
#ifndef NDEBUG
  std::uint64_t bytes = 0;
  std::size_t keepable = 0;
  for (const auto& [version, feed] : feeds_) {
    feed->held(mutex_);
    assert(feed->version == version);
    for (const auto& [seq, kept] : feed->batches) {
      assert(seq < feed->fetched && kept.batch != nullptr);
      bytes += kept.bytes;
      keepable += kept.keepable ? 1 : 0;
    }
    for (const auto& [seq, readers] : feed->waiting_for) assert(readers > 0 && seq <= feed->fetched);
    assert(!(feed->ended && feed->failure));
  }
  assert(bytes == bytes_);
  assert(keepable == recent_.size());
#endif
}

void ChunkCache::leave(const std::shared_ptr<Feed>& feed, std::uint64_t seq) {
  std::vector<std::shared_ptr<Feed>> ended;
  MutexLock lock(mutex_);
  feed->held(mutex_);
  detach(*feed, seq);
  // Nobody reads the feed now: its source lets go of its cursor on the server. Its
  // kept batches stay; a reader that comes for what follows starts it again.
  if (feed->waiting_for.empty() && !feed->fetching && !feed->ended && !feed->failure && !feed->source_idle &&
      feed->fetched > 0) {
    feed->fetching = true;
    mutex_.unlock();
    feed->source->release();
    mutex_.lock();
    feed->fetching = false;
    feed->source_idle = true;
    feed->cursor_id = 0;
    feed->fetch_done.notify_all();
  }
  trim(feed.get(), ended);
  lock.unlock();
}

std::shared_ptr<const ChunksBatch> ChunkCache::kept_batch(const Feed& feed, std::uint64_t seq) {
  MutexLock lock(mutex_);
  feed.held(mutex_);
  if (seq >= feed.fetched) return nullptr;
  const auto kept = feed.batches.find(seq);
  return kept == feed.batches.end() ? nullptr : kept->second.batch;
}

std::int64_t ChunkCache::cursor_id(const Feed& feed) {
  MutexLock lock(mutex_);
  feed.held(mutex_);
  return feed.cursor_id;
}

// ---- A reader -------------------------------------------------------------------

ChunkReader::ChunkReader(ChunkCache& cache, std::shared_ptr<Feed> feed, std::uint64_t seq,
                         std::int64_t first_index)
    : cache_(cache), feed_(std::move(feed)), next_seq_(seq), first_index_(first_index) {}

ChunkReader::~ChunkReader() {
  if (!finished_) cache_.leave(feed_, next_seq_);
}

std::int64_t ChunkReader::cursor_id() const { return cache_.cursor_id(*feed_); }

Next ChunkReader::next(const Scope& scope, const bson_t** document, std::optional<Error>& failure) {
  while (!finished_) {
    if (batch_ && bson_iter_next(&documents_)) {
      std::uint32_t length = 0;
      const std::uint8_t* data = nullptr;
      if (BSON_ITER_HOLDS_DOCUMENT(&documents_)) bson_iter_document(&documents_, &length, &data);
      if (!data || !bson_init_static(&document_, data, length)) {
        failure = Error{std::string(kBatchNotDocuments)};
        break;
      }
      if (passes_over(&document_)) continue;
      *document = &document_;
      return Next::kGiven;
    }
    // The batch used up goes before the next one comes (a delivery that still
    // writes from it holds it itself).
    first_batch_taken_ = first_batch_taken_ || batch_ != nullptr;
    batch_.reset();
    ChunkCache::Taken taken = cache_.take_next(*feed_, {next_seq_, ticket_, !first_batch_taken_}, scope);
    if (taken.outcome == Next::kGiven) {
      ++next_seq_;
      batch_ = std::move(taken.batch);
      documents_ = batch_->documents;
      continue;
    }
    if (taken.outcome == Next::kFailed) {
      failure = std::move(taken.failure);
      break;
    }
    // The end of a feed that stops before the chunks this reader wants is no end of
    // the file: the reader goes on elsewhere, as one that fell behind.
    const bool feed_short = feed_->end_index != 0 && (wanted_end_ == 0 || wanted_end_ > feed_->end_index);
    finish();
    return taken.outcome == Next::kEnd && !feed_short ? Next::kEnd : Next::kBehind;
  }
  batch_.reset();
  finish();
  return failure ? Next::kFailed : Next::kEnd;
}

bool ChunkReader::passes_over(const bson_t* document) const {
  // A reader that starts in the middle of a kept batch passes over the chunks
  // before its own there; so does one whose first batch brings chunks whose 64-bit
  // index lies past its first chunk but counts before it (chunk_index.h).
  if (first_batch_taken_) return false;
  const Result<std::int32_t> index = read_chunk_index(document);
  return index && *index < first_index_;
}

bool ChunkReader::answers_from(const bson_iter_t& documents, bool first_batch) const {
  bson_iter_t entry = documents;
  while (bson_iter_next(&entry)) {
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    if (BSON_ITER_HOLDS_DOCUMENT(&entry)) bson_iter_document(&entry, &length, &data);
    bson_t document;
    if (!data || !bson_init_static(&document, data, length)) return true;  // a failure, at once
    if (!first_batch || !passes_over(&document)) return true;
  }
  return false;
}

bool ChunkReader::next_ready() const {
  if (finished_) return true;
  if (batch_ && answers_from(documents_, !first_batch_taken_)) return true;
  // The batch it comes for next: after the one it holds, or its first.
  const std::shared_ptr<const ChunksBatch> next = cache_.kept_batch(*feed_, next_seq_);
  return next && answers_from(next->documents, !first_batch_taken_ && !batch_);
}

void ChunkReader::finish() {
  if (finished_) return;
  finished_ = true;
  cache_.leave(feed_, next_seq_);
}

}  // namespace vandrel::store
