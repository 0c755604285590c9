// The chunk cache: the queries of each version and their kept batches, the bound in
// bytes and the order of reading that it drops by, and a reader's walk through the
// batches' documents.
#include "store/gridfs/chunk_cache.h"

#include <algorithm>
#include <cassert>
#include <string_view>
#include <utility>

namespace vandrel::store {
namespace {

constexpr std::string_view kBatchNotDocuments = "invalid response from server, a batch entry is not a document";
constexpr const char* kChunkIndexKey = "n";

// The chunk index of a chunk document, when it has one that is a number.
std::optional<std::int64_t> chunk_index(const bson_t* document) {
  bson_iter_t field;
  if (!bson_iter_init_find(&field, document, kChunkIndexKey)) return std::nullopt;
  if (BSON_ITER_HOLDS_INT32(&field)) return bson_iter_int32(&field);
  if (BSON_ITER_HOLDS_INT64(&field)) return bson_iter_int64(&field);
  return std::nullopt;
}

}  // namespace

// One chunks query of one version, from one chunk on, and the batches it brought.
// Every field but the first group and the source is guarded by the cache's mutex.
struct ChunkReader::Query {
  // Set when the query is made, never changed.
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
    std::list<std::pair<Query*, std::uint64_t>>::iterator recent;  // its place in the cache's order, if keepable
  };
  std::map<std::uint64_t, Kept> batches;     // batch number -> batch, with gaps where dropped
  std::uint64_t fetched = 0;                 // batches fetched; the next fetch brings this number
  std::int64_t next_index = 0;               // the chunk index the next fetch starts at
  std::map<std::uint64_t, int> waiting_for;  // batch number -> readers that come for it next
  bool fetching = false;                     // a fetch or a release is in progress
  bool ended = false;                        // the source has no more batches
  std::optional<Error> failure;              // the fetch of batch `fetched` failed
  std::uint64_t joined = 0;                  // readers that have joined the query so far
  std::uint64_t joined_before_failure = 0;   // of those, the ones that joined before the failure
  bool source_idle = false;                  // released since the last fetch
  std::int64_t cursor_id = 0;                // the source's, after its last fetch
  std::condition_variable fetch_done;        // signalled, under the cache's mutex, when a fetch ends
};

// ---- The cache ------------------------------------------------------------------

ChunkCache::ChunkCache(std::uint64_t capacity_bytes) : capacity_(capacity_bytes) {}

ChunkCache::~ChunkCache() = default;

ChunkCache& ChunkCache::process() {
  static ChunkCache cache(kDefaultChunkCacheBytes);
  return cache;
}

void ChunkCache::set_capacity(std::uint64_t bytes) {
  std::vector<std::shared_ptr<Query>> ended;
  MutexLock lock(mutex_);
  capacity_ = bytes;
  trim(nullptr, ended);
  lock.unlock();
}

ChunkCache::Figures ChunkCache::figures() {
  MutexLock lock(mutex_);
  Figures figures{bytes_, 0, queries_.size(), hits_, misses_, fetched_};
  for (const auto& [version, query] : queries_) figures.batches += query->batches.size();
  return figures;
}

std::optional<ChunkCache::Place> ChunkCache::find_place(const Wanted& wanted) {
  const auto [first, last] = queries_.equal_range(wanted.version);
  // A kept batch that holds the chunk costs the database nothing.
  for (auto it = first; it != last; ++it) {
    const auto& query = it->second;
    for (const auto& [seq, kept] : query->batches) {
      if (kept.keepable && kept.first_index <= wanted.first_index &&
          wanted.first_index < kept.first_index + kept.batch->count) {
        return Place{query, seq};
      }
    }
  }
  // A query whose next fetch brings it is shared.
  for (auto it = first; it != last; ++it) {
    const auto& query = it->second;
    if (query->next_index == wanted.first_index && !query->ended && !query->failure) return Place{query, query->fetched};
  }
  return std::nullopt;
}

void ChunkCache::attach(Query& query, std::uint64_t seq) { ++query.waiting_for[seq]; }

std::uint64_t ChunkCache::join(Query& query, std::uint64_t seq) {
  attach(query, seq);
  return ++query.joined;
}

void ChunkCache::detach(Query& query, std::uint64_t seq) {
  auto found = query.waiting_for.find(seq);
  assert(found != query.waiting_for.end());
  if (--found->second == 0) query.waiting_for.erase(found);
}

bool ChunkCache::held_for_reader(const Query& query, std::uint64_t seq) const {
  // The batch that a reader comes for next is held for it, wherever the reader is.
  if (query.waiting_for.contains(seq)) return true;
  // So are the batches ahead of a reader up to the newest, when it is within reach
  // of the newest: readers of one query at about the same pace drift apart by a few
  // batches, and each batch is then read from the database once for all of them.
  const std::uint64_t oldest_held = query.fetched > kReadAhead ? query.fetched - kReadAhead : 0;
  const auto reader = query.waiting_for.lower_bound(oldest_held);
  return reader != query.waiting_for.end() && reader->first <= seq;
}

Result<std::unique_ptr<ChunkReader>> ChunkCache::open(const Wanted& wanted, const SourceMaker& make_source,
                                                      const BatchCheck& check, const Scope& scope) {
  const std::optional<Clock::time_point> until = scope.deadline();
  std::vector<std::shared_ptr<Query>> ended;  // ended after the mutex is let go
  MutexLock lock(mutex_);
  for (;;) {
    std::optional<Place> place = find_place(wanted);
    if (!place) {
      auto query = std::make_shared<Query>();
      query->version = wanted.version;
      query->first_index = query->next_index = wanted.first_index;
      query->end_index = wanted.end_index;
      query->check = check;
      query->source = make_source(wanted.first_index);
      queries_.emplace(wanted.version, query);
      place = Place{std::move(query), 0};
    }
    Query& query = *place->query;
    const std::uint64_t ticket = join(query, place->seq);
    const Taken taken = take_opening(lock, query, BatchRequest{place->seq, ticket}, scope);
    if (taken.outcome == Take::kBatch || taken.outcome == Take::kEnd) {
      std::unique_ptr<ChunkReader> reader(new ChunkReader(*this, place->query, place->seq, wanted.first_index));
      reader->wanted_end_ = wanted.end_index;
      reader->ticket_ = ticket;
      trim(&query, ended);
      lock.unlock();
      return reader;
    }
    detach(query, place->seq);
    trim(&query, ended);
    if (taken.outcome == Take::kBehind) continue;  // dropped meanwhile: look again
    if (taken.outcome == Take::kTimedOut) return Error{std::string(Scope::kDeadlineExceeded)};
    // The first fetch for this reader failed. Another download's fetch that failed
    // for the database's reason may have run out of that download's time, or met a
    // moment of the database's that has passed: this one tries again within its own
    // time. Its own fetch's failure, a failure of the file's own, and the end of its
    // own time are final.
    const bool own_time_left = !until || Clock::now() < *until;
    if (taken.fetched_here || taken.failure->subjects_own() || !own_time_left) return *taken.failure;
  }
}

ChunkCache::Taken ChunkCache::take_opening(MutexLock& lock, Query& query, const BatchRequest& request,
                                            const Scope& scope) {
  return await_batch(lock, query, request, scope, scope.deadline());
}

ChunkCache::Taken ChunkCache::take_next(Query& query, const BatchRequest& request, const Scope& scope) {
  std::vector<std::shared_ptr<Query>> ended;
  MutexLock lock(mutex_);
  Taken taken = await_batch(lock, query, request, scope, std::nullopt);
  if (taken.outcome == Take::kBatch) {
    detach(query, request.seq);
    attach(query, request.seq + 1);
    // Read now: the last to be dropped.
    const Query::Kept& kept = query.batches.at(request.seq);
    if (kept.keepable) recent_.splice(recent_.begin(), recent_, kept.recent);
  }
  trim(&query, ended);
  lock.unlock();
  return taken;
}

ChunkCache::Taken ChunkCache::await_batch(MutexLock& lock, Query& query, const BatchRequest& request,
                                          const Scope& scope, std::optional<Clock::time_point> until) {
  Taken taken;
  bool was_there = true;  // the batch was there when the reader came for it
  for (;;) {
    assert(request.seq <= query.fetched);
    if (request.seq < query.fetched) {
      auto kept = query.batches.find(request.seq);
      if (kept == query.batches.end()) {
        taken.outcome = Take::kBehind;
        return taken;
      }
      taken.outcome = Take::kBatch;
      taken.batch = kept->second.batch;
      if (!request.counted) ++(was_there ? hits_ : misses_);
      return taken;
    }
    if (query.failure) {
      // A failure of the database's is given to the readers that were there when
      // it came; one that came later (to the kept batches) does not take it as its
      // own but goes on elsewhere, within its own time. The file's own is everyone's.
      if (!query.failure->subjects_own() && request.ticket > query.joined_before_failure) {
        taken.outcome = Take::kBehind;
        return taken;
      }
      taken.outcome = Take::kFailed;
      taken.failure = query.failure;
      return taken;
    }
    if (query.ended) {
      taken.outcome = Take::kEnd;
      return taken;
    }
    if (!query.fetching) {
      fetch(lock, query, scope);
      taken.fetched_here = true;
      was_there = false;
      continue;
    }
    was_there = false;
    if (!until) {
      lock.wait(query.fetch_done);
    } else if (!lock.wait_until(query.fetch_done, *until) && query.fetching) {
      taken.outcome = Take::kTimedOut;
      return taken;
    }
  }
}

void ChunkCache::fetch(MutexLock&, Query& query, const Scope& scope) {
  assert(!query.fetching && !query.ended && !query.failure);
  query.fetching = true;
  query.source_idle = false;
  const std::int64_t first_index = query.next_index;
  mutex_.unlock();
  std::shared_ptr<const ChunksBatch> batch;
  std::optional<Error> failure;
  const BatchSource::Fetch fetched = query.source->fetch(scope, batch, failure);
  const std::int64_t cursor_id = query.source->cursor_id();
  const bool keepable = fetched == BatchSource::Fetch::kBatch && query.check && query.check(*batch, first_index);
  mutex_.lock();
  query.fetching = false;
  query.cursor_id = cursor_id;
  switch (fetched) {
    case BatchSource::Fetch::kBatch: {
      Query::Kept kept{batch, first_index, batch->reply ? batch->reply->get()->len : 0, keepable, {}};
      if (keepable) kept.recent = recent_.insert(recent_.begin(), {&query, query.fetched});
      bytes_ += kept.bytes;
      ++fetched_;
      query.batches.emplace(query.fetched, std::move(kept));
      ++query.fetched;
      query.next_index += batch->count;
      break;
    }
    case BatchSource::Fetch::kEnd: query.ended = true; break;
    case BatchSource::Fetch::kFailed:
      query.failure = std::move(failure);
      query.joined_before_failure = query.joined;
      break;
  }
  query.fetch_done.notify_all();
}

void ChunkCache::trim(Query* touched, std::vector<std::shared_ptr<Query>>& ended) {
  // Batches that may not be kept go as soon as no reader holds them. Only a query
  // that a reader has just moved in, joined or left can have such batches to drop.
  if (touched) {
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
    auto [query, seq] = *it;
    if (held_for_reader(*query, seq)) continue;
    auto kept = query->batches.find(seq);
    bytes_ -= kept->second.bytes;
    query->batches.erase(kept);
    it = recent_.erase(it);
    forget_if_unused(*query, ended);
  }
  check_invariants();
}

void ChunkCache::forget_if_unused(Query& query, std::vector<std::shared_ptr<Query>>& ended) {
  if (!query.waiting_for.empty() || !query.batches.empty() || query.fetching) return;
  const auto [first, last] = queries_.equal_range(query.version);
  for (auto it = first; it != last; ++it) {
    if (it->second.get() == &query) {
      ended.push_back(std::move(it->second));
      queries_.erase(it);
      return;
    }
  }
}

void ChunkCache::check_invariants() const {
#ifndef NDEBUG
  std::uint64_t bytes = 0;
  std::size_t keepable = 0;
  for (const auto& [version, query] : queries_) {
    assert(query->version == version);
    for (const auto& [seq, kept] : query->batches) {
      assert(seq < query->fetched && kept.batch != nullptr);
      bytes += kept.bytes;
      keepable += kept.keepable ? 1 : 0;
    }
    for (const auto& [seq, readers] : query->waiting_for) assert(readers > 0 && seq <= query->fetched);
    assert(!(query->ended && query->failure));
  }
  assert(bytes == bytes_);
  assert(keepable == recent_.size());
#endif
}

void ChunkCache::leave(const std::shared_ptr<Query>& query, std::uint64_t seq) {
  std::vector<std::shared_ptr<Query>> ended;
  MutexLock lock(mutex_);
  detach(*query, seq);
  // Nobody reads the query now: its source lets go of its cursor on the server. Its
  // kept batches stay; a reader that comes for what follows starts it again.
  if (query->waiting_for.empty() && !query->fetching && !query->ended && !query->failure && !query->source_idle &&
      query->fetched > 0) {
    query->fetching = true;
    mutex_.unlock();
    query->source->release();
    mutex_.lock();
    query->fetching = false;
    query->source_idle = true;
    query->cursor_id = 0;
    query->fetch_done.notify_all();
  }
  trim(query.get(), ended);
  lock.unlock();
}

std::int64_t ChunkCache::cursor_id(const Query& query) {
  MutexLock lock(mutex_);
  return query.cursor_id;
}

// ---- A reader -------------------------------------------------------------------

ChunkReader::ChunkReader(ChunkCache& cache, std::shared_ptr<Query> query, std::uint64_t seq,
                         std::int64_t first_index)
    : cache_(cache), query_(std::move(query)), next_seq_(seq), first_index_(first_index) {}

ChunkReader::~ChunkReader() {
  if (!finished_) cache_.leave(query_, next_seq_);
}

std::int64_t ChunkReader::cursor_id() const { return cache_.cursor_id(*query_); }

ChunkReader::Next ChunkReader::next(const Scope& scope, const bson_t** document, std::optional<Error>& failure) {
  while (!finished_) {
    if (batch_ && bson_iter_next(&documents_)) {
      std::uint32_t length = 0;
      const std::uint8_t* data = nullptr;
      if (BSON_ITER_HOLDS_DOCUMENT(&documents_)) bson_iter_document(&documents_, &length, &data);
      if (!data || !bson_init_static(&document_, data, length)) {
        failure = Error{std::string(kBatchNotDocuments)};
        break;
      }
      // A reader that starts in the middle of a kept batch passes over the chunks
      // before its own there.
      if (const auto index = chunk_index(&document_); index && *index < first_index_ && !first_batch_taken_) {
        continue;
      }
      *document = &document_;
      return Next::kDocument;
    }
    // The batch used up goes before the next one comes (a delivery that still
    // writes from it holds it itself).
    first_batch_taken_ = first_batch_taken_ || batch_ != nullptr;
    batch_.reset();
    ChunkCache::Taken taken = cache_.take_next(*query_, {next_seq_, ticket_, !first_batch_taken_}, scope);
    if (taken.outcome == ChunkCache::Take::kBatch) {
      ++next_seq_;
      batch_ = std::move(taken.batch);
      documents_ = batch_->documents;
      continue;
    }
    if (taken.outcome == ChunkCache::Take::kFailed) {
      failure = std::move(taken.failure);
      break;
    }
    // The end of a query that stops before the chunks this reader wants is no end of
    // the file: the reader goes on elsewhere, as one that fell behind.
    const bool query_short = query_->end_index != 0 && (wanted_end_ == 0 || wanted_end_ > query_->end_index);
    finish();
    return taken.outcome == ChunkCache::Take::kEnd && !query_short ? Next::kEnd : Next::kBehind;
  }
  batch_.reset();
  finish();
  return failure ? Next::kFailed : Next::kEnd;
}

void ChunkReader::finish() {
  if (finished_) return;
  finished_ = true;
  cache_.leave(query_, next_seq_);
}

}  // namespace vandrel::store
