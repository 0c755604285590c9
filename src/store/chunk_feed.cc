// Chunk feeds: the registry of joinable feeds, a feed's batches and its one
// fetcher at a time, and a reader's walk through the batches' documents.
#include "store/chunk_feed.h"

#include <algorithm>
#include <cassert>
#include <string_view>
#include <utility>

#include "common/scope.h"

namespace vandrel::store {
namespace {

constexpr std::string_view kBatchNotDocuments = "invalid response from server, a batch entry is not a document";

}  // namespace

// ---- The registry -------------------------------------------------------------

Result<std::unique_ptr<FeedReader>> ChunkFeeds::open(const std::string& key, const SourceMaker& make_source,
                                                     std::optional<Clock::time_point> until) {
  for (;;) {
    std::shared_ptr<ChunkFeed> feed;
    // A feed that can no longer be joined may end as this lets it go; it must not
    // end under the registry's lock, which its ending takes.
    std::shared_ptr<ChunkFeed> unjoinable;
    bool made = false;
    {
      MutexLock lock(mutex_);
      auto found = key.empty() ? feeds_.end() : feeds_.find(key);
      if (found != feeds_.end()) {
        unjoinable = found->second.owner.lock();
        if (unjoinable && unjoinable->join()) feed = std::move(unjoinable);
      }
      if (!feed) {
        feed = std::make_shared<ChunkFeed>(make_source(), this, key);
        feed->join();
        if (!key.empty()) feeds_.insert_or_assign(key, Entry{feed.get(), feed});
        made = true;
      }
    }
    auto reader = std::make_unique<FeedReader>(feed);
    if (made) feed->open();
    Status opened = feed->wait_opened(until);
    if (opened) return reader;
    // The first fetch of a feed that this stream joined failed for the database's
    // reason: it may have been the other stream's time that ran out, or a moment
    // of the database's that has passed. This stream tries again within its own
    // time. Its own fetch's failure, a failure of the file's own, and the end of
    // its own time are final.
    const bool own_time_left = !until || Clock::now() < *until;
    if (made || opened.error().subjects_own() || !own_time_left) return opened.error();
  }
}

std::size_t ChunkFeeds::joinable() {
  MutexLock lock(mutex_);
  return feeds_.size();
}

void ChunkFeeds::forget(const std::string& key, const ChunkFeed* feed) {
  MutexLock lock(mutex_);
  auto found = feeds_.find(key);
  if (found != feeds_.end() && found->second.feed == feed) feeds_.erase(found);
}

// ---- A feed ---------------------------------------------------------------------

ChunkFeed::ChunkFeed(std::unique_ptr<BatchSource> source, ChunkFeeds* registry, std::string key)
    : registry_(registry), key_(std::move(key)), source_(std::move(source)) {}

ChunkFeed::~ChunkFeed() {
  if (!key_.empty()) registry_->forget(key_, this);
  // The source ends with the feed: a query's cursor is closed now ("killCursors"
  // when the server still holds it).
}

bool ChunkFeed::join() {
  MutexLock lock(mutex_);
  // Only a feed that has fetched no more than its first batch is joined: a stream
  // that joined later would start far behind the feed's fastest reader.
  if (first_seq_ != 0 || end_seq() > 1 || failure_) return false;
  ++waiting_for_[0];
  return true;
}

void ChunkFeed::open() {
  MutexLock lock(mutex_);
  assert(!opened_ && !fetching_);
  fetch();
  opened_ = true;
  fetched_.notify_all();
}

Status ChunkFeed::wait_opened(std::optional<Clock::time_point> until) {
  MutexLock lock(mutex_);
  while (!opened_) {
    if (!until) {
      lock.wait(fetched_);
    } else if (!lock.wait_until(fetched_, *until) && !opened_) {
      return Error{std::string(Scope::kDeadlineExceeded)};
    }
  }
  // Nothing is fetched after a failure: one with no batch at all is the first fetch's.
  if (failure_ && end_seq() == 0) return *failure_;
  return {};
}

ChunkFeed::Take ChunkFeed::take(std::uint64_t seq, std::shared_ptr<const ChunksBatch>& batch,
                                std::optional<Error>& failure) {
  MutexLock lock(mutex_);
  for (;;) {
    assert(seq <= end_seq());
    if (seq < first_seq_) return Take::kBehind;
    if (seq < end_seq()) {
      batch = batches_[seq - first_seq_];
      if (--waiting_for_[seq] == 0) waiting_for_.erase(seq);
      ++waiting_for_[seq + 1];
      trim();
      return Take::kBatch;
    }
    if (failure_) {
      failure = failure_;
      return Take::kFailed;
    }
    if (ended_) return Take::kEnd;
    if (fetching_) {
      lock.wait(fetched_);
    } else {
      fetch();
    }
  }
}

void ChunkFeed::leave(std::uint64_t seq) {
  MutexLock lock(mutex_);
  auto found = waiting_for_.find(seq);
  if (found != waiting_for_.end() && --found->second == 0) waiting_for_.erase(found);
  trim();
}

std::int64_t ChunkFeed::cursor_id() const {
  MutexLock lock(mutex_);
  return cursor_id_;
}

void ChunkFeed::fetch() {
  assert(!fetching_ && !ended_ && !failure_);
  fetching_ = true;
  mutex_.unlock();
  std::shared_ptr<const ChunksBatch> batch;
  std::optional<Error> failure;
  const BatchSource::Fetch fetched = source_->fetch(batch, failure);
  const std::int64_t cursor_id = source_->cursor_id();
  mutex_.lock();
  fetching_ = false;
  cursor_id_ = cursor_id;
  switch (fetched) {
    case BatchSource::Fetch::kBatch: batches_.push_back(std::move(batch)); break;
    case BatchSource::Fetch::kEnd: ended_ = true; break;
    case BatchSource::Fetch::kFailed: failure_ = std::move(failure); break;
  }
  trim();
  fetched_.notify_all();
}

void ChunkFeed::trim() {
  const std::uint64_t end = end_seq();
  // The first batch that a reader will still come for; a feed whose first batch is
  // its only one keeps it, so that streams opening the file now may still join.
  std::uint64_t keep = waiting_for_.empty() ? end : waiting_for_.begin()->first;
  if (end > kFeedWindow) keep = std::max(keep, end - kFeedWindow);
  if (end <= 1) keep = 0;
  keep = std::min(keep, end);
  while (first_seq_ < keep) {
    batches_.pop_front();
    ++first_seq_;
  }
  check_invariants();
}

void ChunkFeed::check_invariants() const {
#ifndef NDEBUG
  assert(batches_.size() <= kFeedWindow);
  assert(!(ended_ && failure_));
  for (const auto& [seq, readers] : waiting_for_) {
    assert(readers > 0);
    // No reader comes for a batch past the one that the next fetch brings.
    assert(seq <= end_seq());
  }
  for (const auto& batch : batches_) assert(batch != nullptr);
#endif
}

// ---- A reader -------------------------------------------------------------------

FeedReader::~FeedReader() { feed_->leave(next_seq_); }

FeedReader::Next FeedReader::next(const bson_t** document, std::optional<Error>& failure) {
  while (!finished_) {
    if (batch_ && bson_iter_next(&documents_)) {
      std::uint32_t length = 0;
      const std::uint8_t* data = nullptr;
      if (BSON_ITER_HOLDS_DOCUMENT(&documents_)) bson_iter_document(&documents_, &length, &data);
      if (!data || !bson_init_static(&document_, data, length)) {
        failure = Error{std::string(kBatchNotDocuments)};
        break;
      }
      *document = &document_;
      return Next::kDocument;
    }
    // The batch used up goes before the next one comes.
    batch_.reset();
    std::shared_ptr<const ChunksBatch> batch;
    switch (feed_->take(next_seq_, batch, failure)) {
      case ChunkFeed::Take::kBatch:
        ++next_seq_;
        batch_ = std::move(batch);
        documents_ = batch_->documents;
        continue;
      case ChunkFeed::Take::kEnd:
        finished_ = true;
        return Next::kEnd;
      case ChunkFeed::Take::kBehind:
        finished_ = true;
        return Next::kBehind;
      case ChunkFeed::Take::kFailed: break;
    }
    break;
  }
  finished_ = true;
  batch_.reset();
  return failure ? Next::kFailed : Next::kEnd;
}

}  // namespace vandrel::store
