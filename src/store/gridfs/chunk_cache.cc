// The chunk cache: the feeds of each version and their kept batches, the fetch of a
// feed's next batch as a task, the bound in bytes and the order of reading that it
// drops by, and a reader's walk through the batches' documents.
#include "store/gridfs/chunk_cache.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "store/gridfs/chunk_index.h"

namespace vandrel::store {
namespace {

constexpr std::string_view kBatchNotDocuments = "invalid response from server, a batch entry is not a document";
constexpr std::string_view kNoFetchThread = "no thread to fetch the chunks on";

}  // namespace

// A feed's state, each change made under the cache's mutex by the function named:
//
//   state       entered by                                     left by
//   ----------- ---------------------------------------------- -----------------------------------------------
//   kIdle       a new feed; fetch_given()                      start_fetch() (kFetching), start_release()
//                                                              (kReleasing)
//   kFetching   start_fetch(): a reader comes for batch        fetch_given() (kIdle), fetch_ended() (kEnded),
//               `fetched`; the task runs with the mutex let    fetch_failed() (kFailed); the readers that wait
//               go, the readers wait on `fetch_done`           on `fetch_done` are woken
//   kReleasing  start_release(): nobody reads the feed; its    release_done() (kReleased); those who came
//               source lets go of its cursor ("killCursors"),  meanwhile are woken
//               with the mutex let go (settle())
//   kReleased   release_done(); the batches stay               start_fetch(): the source starts again from
//                                                              `next_index` (kFetching)
//   kEnded      fetch_ended(): the source has no more          - (forgotten once unused)
//   kFailed     fetch_failed(): `failure` is the fetch's;      - (forgotten once unused; no reader joins it
//               takes_failure() says which readers see it      at its next fetch again)
//
// A feed in any state but kFetching and kReleasing is forgotten (out of the cache,
// destroyed with its source, with the mutex let go) once it has no reader and no
// kept batch (forget_if_unused()).
enum class FeedState { kIdle, kFetching, kReleasing, kReleased, kEnded, kFailed };

// One feed: the batches of one batch source (one chunks query of one version, from
// one chunk on), and the readers that walk them. Its fields name the mutex that
// guards them: the cache's, which `mutex` refers to.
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
  // Touched only by the task of a kFetching feed, by the thread of a kReleasing one,
  // with the cache's mutex let go, and by the destructor.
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
  FeedState state GUARDED_BY(mutex) = FeedState::kIdle;
  // The failure of the fetch of batch `fetched`, in kFailed.
  std::optional<Error> failure GUARDED_BY(mutex);
  // The ticket of the reader that started the last fetch: the one in whose time an
  // opening's fetch runs.
  std::uint64_t asker GUARDED_BY(mutex) = 0;
  std::int64_t cursor_id GUARDED_BY(mutex) = 0;  // the source's, after its last fetch
  // Signalled, with `mutex` held, when a fetch or a release ends.
  std::condition_variable fetch_done;
};

// ---- The cache ------------------------------------------------------------------

ChunkCache::ChunkCache(std::uint64_t capacity_bytes, FetchExecutor& fetches)
    : fetches_(fetches), capacity_(capacity_bytes) {}

ChunkCache::~ChunkCache() {
  MutexLock lock(mutex_);
  while (tasks_ > 0) lock.wait(tasks_done_);
}

void ChunkCache::set_capacity(std::uint64_t bytes) {
  Aftermath after;
  MutexLock lock(mutex_);
  capacity_ = bytes;
  trim(nullptr, after);
  lock.unlock();
  settle(after);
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

Result<std::unique_ptr<ChunkReader>> ChunkCache::open(const Wanted& wanted, const SourceMaker& make_source,
                                                      const BatchCheck& check, const Scope::Ptr& scope) {
  Aftermath after;
  MutexLock lock(mutex_);
  std::unique_ptr<ChunkReader> reader(new ChunkReader(*this, ++tickets_, wanted.version, wanted.first_index,
                                                      wanted.end_index, make_source, check));
  place(*reader);
  const Taken taken = take(lock, *reader, scope, FetchClass::kOpening, scope->deadline(), after);
  if (taken.outcome == Next::kFailed) {
    detach(*reader, after);
    reader->finished_ = true;
    lock.unlock();
    settle(after);
    return *taken.failure;
  }
  // The reader stays at its first batch, which its first next() reads.
  if (taken.outcome == Next::kGiven) ++(taken.waited ? misses_ : hits_);
  reader->opened_ = true;
  reader->first_counted_ = true;
  trim(reader->feed_.get(), after);
  lock.unlock();
  settle(after);
  return reader;
}

ChunkCache::Taken ChunkCache::take_next(ChunkReader& reader, const Scope& scope) {
  Aftermath after;
  MutexLock lock(mutex_);
  Taken taken = take(lock, reader, nullptr, FetchClass::kNext, scope.deadline(), after);
  Feed& feed = *reader.feed_;
  feed.held(mutex_);
  if (taken.outcome == Next::kGiven) {
    if (!reader.first_counted_) ++(taken.waited ? misses_ : hits_);
    reader.first_counted_ = false;
    const Feed::Kept& kept = feed.batches.at(reader.next_seq_);
    // Read now: the last to be dropped.
    if (kept.keepable) recent_.splice(recent_.begin(), recent_, kept.recent);
    reader.next_index_ = kept.first_index + kept.batch->count;
    detach_from(feed, reader.next_seq_);
    attach(feed, ++reader.next_seq_);
  }
  trim(&feed, after);
  lock.unlock();
  settle(after);
  return taken;
}

ChunkCache::Taken ChunkCache::take(MutexLock& lock, ChunkReader& reader, const Scope::Ptr& fetch_scope,
                                   FetchClass fetch_class, std::optional<Clock::time_point> until, Aftermath& after) {
  bool waited = false;
  for (;;) {
    const std::shared_ptr<Feed> feed = reader.feed_;
    feed->held(mutex_);
    if (reader.next_seq_ < feed->fetched) {
      const auto kept = feed->batches.find(reader.next_seq_);
      if (kept != feed->batches.end()) return Taken{Next::kGiven, kept->second.batch, std::nullopt, waited};
      // Dropped (the feed's other readers are far ahead), or never kept (a chunk of
      // it did not fit the file's layout): the reader goes on elsewhere.
      move(reader, after);
      continue;
    }
    switch (feed->state) {
      case FeedState::kFailed:
        if (takes_failure(*feed, reader)) return Taken{Next::kFailed, nullptr, feed->failure, waited};
        move(reader, after);
        continue;
      case FeedState::kEnded:
        // The end of a feed that stops before the chunks this reader wants is no
        // end of the file.
        if (feed->end_index != 0 && (reader.end_index_ == 0 || reader.end_index_ > feed->end_index)) {
          move(reader, after);
          continue;
        }
        return Taken{Next::kEnd, nullptr, std::nullopt, waited};
      case FeedState::kIdle:
      case FeedState::kReleased:
        start_fetch(feed, fetch_scope ? fetch_scope : Scope::root(), fetch_class, reader.ticket_);
        waited = true;
        continue;  // a fetch that could not start has failed already
      case FeedState::kFetching:
      case FeedState::kReleasing:
        break;
    }
    waited = true;
    if (!until) {
      lock.wait(feed->fetch_done);
    } else if (Clock::now() >= *until) {
      return Taken{Next::kFailed, nullptr, Error{std::string(Scope::kDeadlineExceeded)}, waited};
    } else {
      lock.wait_until(feed->fetch_done, *until);
    }
  }
}

bool ChunkCache::takes_failure(const Feed& feed, const ChunkReader& reader) const {
  feed.held(mutex_);
  // A failure of the file's own is everyone's.
  if (feed.failure->subjects_own()) return true;
  // A failure of the database's (unreachable a moment, or the time of the opening
  // that started the fetch run out) is given to the readers that were there when it
  // came, and to the opening it ran for; a reader that came to the kept batches
  // later, or an opening that only waited for another's fetch, asks again.
  if (reader.came_after_failure_) return false;
  return reader.opened_ || feed.asker == reader.ticket_;
}

void ChunkCache::place(ChunkReader& reader) {
  const std::int64_t index = reader.next_index_;
  const auto [first, last] = feeds_.equal_range(reader.version_);
  std::shared_ptr<Feed> found;
  std::uint64_t seq = 0;
  // A kept batch that holds the chunk costs the database nothing.
  for (auto it = first; it != last && !found; ++it) {
    const auto& feed = it->second;
    feed->held(mutex_);
    for (const auto& [kept_seq, kept] : feed->batches) {
      if (kept.keepable && kept.first_index <= index && index < kept.first_index + kept.batch->count) {
        found = feed;
        seq = kept_seq;
        break;
      }
    }
  }
  // A feed whose next fetch brings it is shared.
  for (auto it = first; it != last && !found; ++it) {
    const auto& feed = it->second;
    feed->held(mutex_);
    if (feed->next_index == index && feed->state != FeedState::kEnded && feed->state != FeedState::kFailed) {
      found = feed;
      seq = feed->fetched;
    }
  }
  if (!found) {
    found = std::make_shared<Feed>(mutex_);
    found->held(mutex_);
    found->version = reader.version_;
    found->first_index = found->next_index = index;
    found->end_index = reader.end_index_;
    found->check = reader.check_;
    found->source = reader.make_source_(index);
    feeds_.emplace(reader.version_, found);
  }
  found->held(mutex_);
  reader.came_after_failure_ = found->state == FeedState::kFailed;
  reader.feed_ = std::move(found);
  reader.next_seq_ = seq;
  attach(*reader.feed_, seq);
}

void ChunkCache::move(ChunkReader& reader, Aftermath& after) {
  const std::shared_ptr<Feed> left = reader.feed_;
  detach_from(*left, reader.next_seq_);
  // Its next batch may begin before its next chunk: it passes over those before.
  reader.first_batch_taken_ = false;
  reader.skip_before_ = reader.next_index_;
  place(reader);
  trim(left.get(), after);
  after.unread.push_back(left);
}

void ChunkCache::detach(ChunkReader& reader, Aftermath& after) {
  const std::shared_ptr<Feed> feed = reader.feed_;
  detach_from(*feed, reader.next_seq_);
  trim(feed.get(), after);
  // Nobody reads the feed now: its source lets go of its cursor on the server. Its
  // kept batches stay; a reader that comes for what follows starts it again.
  after.unread.push_back(feed);
}

void ChunkCache::attach(Feed& feed, std::uint64_t seq) {
  feed.held(mutex_);
  ++feed.waiting_for[seq];
}

void ChunkCache::detach_from(Feed& feed, std::uint64_t seq) {
  feed.held(mutex_);
  auto found = feed.waiting_for.find(seq);
  assert(found != feed.waiting_for.end());
  if (--found->second == 0) feed.waiting_for.erase(found);
}

// ---- A feed's transitions -------------------------------------------------------

void ChunkCache::start_fetch(const std::shared_ptr<Feed>& feed, const Scope::Ptr& scope, FetchClass fetch_class,
                             std::uint64_t asker) {
  feed->held(mutex_);
  assert(feed->state == FeedState::kIdle || feed->state == FeedState::kReleased);
  feed->state = FeedState::kFetching;
  feed->asker = asker;
  ++tasks_;
  const std::int64_t first_index = feed->next_index;
  if (fetches_.run([this, feed, scope, first_index] { run_fetch(feed, scope, first_index); }, fetch_class)) return;
  --tasks_;
  fetch_failed(*feed, Error{std::string(kNoFetchThread)});
}

void ChunkCache::run_fetch(const std::shared_ptr<Feed>& feed, const Scope::Ptr& scope, std::int64_t first_index) {
  std::shared_ptr<const ChunksBatch> batch;
  std::optional<Error> failure;
  const Next fetched = feed->source->fetch(*scope, batch, failure);
  const std::int64_t cursor_id = feed->source->cursor_id();
  const bool keepable = fetched == Next::kGiven && feed->check && feed->check(*batch, first_index);

  Aftermath after;
  MutexLock lock(mutex_);
  feed->held(mutex_);
  feed->cursor_id = cursor_id;
  switch (fetched) {
    case Next::kGiven: fetch_given(*feed, std::move(batch), keepable); break;
    case Next::kEnd:
    case Next::kBehind:  // no source answers so
      fetch_ended(*feed);
      break;
    case Next::kFailed: fetch_failed(*feed, std::move(*failure)); break;
  }
  // The readers that gave up waiting may have left it unread.
  trim(feed.get(), after);
  after.unread.push_back(feed);
  lock.unlock();
  settle(after);
  lock.lock();
  if (--tasks_ == 0) tasks_done_.notify_all();
}

void ChunkCache::fetch_given(Feed& feed, std::shared_ptr<const ChunksBatch> batch, bool keepable) {
  feed.held(mutex_);
  assert(feed.state == FeedState::kFetching);
  Feed::Kept kept{batch, feed.next_index, batch->reply ? batch->reply->get()->len : 0, keepable, {}};
  if (keepable) kept.recent = recent_.insert(recent_.begin(), {&feed, feed.fetched});
  bytes_ += kept.bytes;
  ++fetched_;
  feed.next_index += batch->count;
  feed.batches.emplace(feed.fetched, std::move(kept));
  ++feed.fetched;
  feed.state = FeedState::kIdle;
  feed.fetch_done.notify_all();
}

void ChunkCache::fetch_ended(Feed& feed) {
  feed.held(mutex_);
  assert(feed.state == FeedState::kFetching);
  feed.state = FeedState::kEnded;
  feed.fetch_done.notify_all();
}

void ChunkCache::fetch_failed(Feed& feed, Error failure) {
  feed.held(mutex_);
  assert(feed.state == FeedState::kFetching);
  feed.failure = std::move(failure);
  feed.state = FeedState::kFailed;
  feed.fetch_done.notify_all();
}

void ChunkCache::start_release(Feed& feed) {
  feed.held(mutex_);
  assert(feed.state == FeedState::kIdle);
  feed.state = FeedState::kReleasing;
}

void ChunkCache::release_done(Feed& feed) {
  feed.held(mutex_);
  assert(feed.state == FeedState::kReleasing);
  feed.state = FeedState::kReleased;
  feed.cursor_id = 0;
  feed.fetch_done.notify_all();
}

void ChunkCache::settle(Aftermath& after) {
  for (const std::shared_ptr<Feed>& feed : after.unread) {
    MutexLock lock(mutex_);
    feed->held(mutex_);
    // A feed with no kept batch is forgotten once unread, and its source with it.
    if (!feed->waiting_for.empty() || feed->state != FeedState::kIdle || feed->batches.empty()) continue;
    start_release(*feed);
    lock.unlock();
    feed->source->release();
    lock.lock();
    release_done(*feed);
    forget_if_unused(*feed, after);
  }
  after.unread.clear();
  after.ended.clear();  // their sources end with the mutex let go
}

// ---- The bound ------------------------------------------------------------------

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

void ChunkCache::trim(Feed* touched, Aftermath& after) {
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
    forget_if_unused(*touched, after);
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
    forget_if_unused(*feed, after);
  }
  check_invariants();
}

void ChunkCache::forget_if_unused(Feed& feed, Aftermath& after) {
  feed.held(mutex_);
  if (!feed.waiting_for.empty() || !feed.batches.empty()) return;
  if (feed.state == FeedState::kFetching || feed.state == FeedState::kReleasing) return;
  const auto [first, last] = feeds_.equal_range(feed.version);
  for (auto it = first; it != last; ++it) {
    if (it->second.get() == &feed) {
      after.ended.push_back(std::move(it->second));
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
    assert(feed->failure.has_value() == (feed->state == FeedState::kFailed));
  }
  assert(bytes == bytes_);
  assert(keepable == recent_.size());
#endif
}

// ---- The reader's side ----------------------------------------------------------

void ChunkCache::leave(ChunkReader& reader) {
  Aftermath after;
  MutexLock lock(mutex_);
  detach(reader, after);
  lock.unlock();
  settle(after);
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

ChunkReader::ChunkReader(ChunkCache& cache, std::uint64_t ticket, std::string version, std::int64_t first_index,
                         std::int64_t end_index, SourceMaker make_source, BatchCheck check)
    : cache_(cache),
      ticket_(ticket),
      version_(std::move(version)),
      end_index_(end_index),
      make_source_(std::move(make_source)),
      check_(std::move(check)),
      next_index_(first_index),
      skip_before_(first_index) {}

ChunkReader::~ChunkReader() {
  if (!finished_) cache_.leave(*this);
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
    ChunkCache::Taken taken = cache_.take_next(*this, scope);
    if (taken.outcome == Next::kGiven) {
      batch_ = std::move(taken.batch);
      documents_ = batch_->documents;
      continue;
    }
    if (taken.outcome == Next::kFailed) failure = std::move(taken.failure);
    break;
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
  return index && *index < skip_before_;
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
  cache_.leave(*this);
}

}  // namespace vandrel::store
