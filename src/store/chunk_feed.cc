// Chunk feeds: the registry of joinable feeds, a feed's batches and its one
// fetcher at a time, and a reader's walk through the batches' documents.
#include "store/chunk_feed.h"

#include <algorithm>
#include <utility>

namespace vandrel::store {
namespace {

constexpr std::string_view kResumeFailed = "; resuming the chunks query failed: ";
constexpr std::string_view kBatchNotDocuments = "invalid response from server, a batch entry is not a document";

// What makes two chunks queries the same: the file's document (its id and its
// version), where they start and end, and how they are read.
std::string feed_key(const ChunksQuery& query, std::int64_t first_index) {
  std::string key = query.database + '\0' + query.collection + '\0';
  for (std::int64_t number : {first_index, query.end_index, std::int64_t{query.batch_size}}) {
    key.append(reinterpret_cast<const char*>(&number), sizeof number);
  }
  return key + query.file_document;
}

}  // namespace

// ---- The registry -------------------------------------------------------------

Result<std::unique_ptr<FeedReader>> ChunkFeeds::open(Session& session, std::shared_ptr<const ChunksQuery> query,
                                                     std::int64_t first_index, bool alone) {
  // A feed of one reader is never behind; it is registered under no key.
  std::string key = alone ? std::string() : feed_key(*query, first_index);
  std::shared_ptr<ChunkFeed> feed;
  // A feed that can no longer be joined may end as this lets it go; it must not end
  // under the registry's lock, which its ending takes.
  std::shared_ptr<ChunkFeed> closed;
  bool made = false;
  {
    std::lock_guard lock(mutex_);
    auto found = alone ? feeds_.end() : feeds_.find(key);
    if (found != feeds_.end()) {
      closed = found->second.owner.lock();
      if (closed && closed->join()) feed = std::move(closed);
    }
    if (!feed) {
      feed = std::make_shared<ChunkFeed>(session, std::move(query), first_index, this, key);
      feed->join();
      if (!alone) feeds_.insert_or_assign(std::move(key), Entry{feed.get(), feed});
      made = true;
    }
  }
  auto reader = std::make_unique<FeedReader>(feed);
  if (made) feed->open();
  if (Status opened = feed->wait_opened(); !opened) return opened.error();
  return reader;
}

void ChunkFeeds::forget(const std::string& key, const ChunkFeed* feed) {
  std::lock_guard lock(mutex_);
  auto found = feeds_.find(key);
  if (found != feeds_.end() && found->second.feed == feed) feeds_.erase(found);
}

// ---- A feed ---------------------------------------------------------------------

ChunkFeed::ChunkFeed(Session& session, std::shared_ptr<const ChunksQuery> query, std::int64_t first_index,
                     ChunkFeeds* registry, std::string key)
    : session_(session), query_(std::move(query)), registry_(registry), key_(std::move(key)),
      next_index_(first_index) {}

ChunkFeed::~ChunkFeed() {
  registry_->forget(key_, this);
  cursor_.reset();  // sends "killCursors" when the server still holds the cursor
}

bool ChunkFeed::join() {
  std::lock_guard lock(mutex_);
  // Only a feed that has fetched no more than its first batch is joined: a stream
  // that joined later would start far behind the feed's fastest reader.
  if (first_seq_ != 0 || end_seq() > 1 || failure_) return false;
  ++waiting_for_[0];
  return true;
}

void ChunkFeed::open() {
  std::unique_lock lock(mutex_);
  fetching_ = false;
  fetch(lock);
  opened_ = true;
  fetched_.notify_all();
}

Status ChunkFeed::wait_opened() {
  std::unique_lock lock(mutex_);
  fetched_.wait(lock, [this] { return opened_; });
  // Nothing is fetched after a failure: one with no batch at all is the find's.
  if (failure_ && end_seq() == 0) return *failure_;
  return {};
}

ChunkFeed::Take ChunkFeed::take(std::uint64_t seq, std::shared_ptr<const ChunksBatch>& batch,
                                std::optional<Error>& failure) {
  std::unique_lock lock(mutex_);
  for (;;) {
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
      fetched_.wait(lock);
    } else {
      fetch(lock);
    }
  }
}

void ChunkFeed::leave(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  auto found = waiting_for_.find(seq);
  if (found != waiting_for_.end() && --found->second == 0) waiting_for_.erase(found);
  trim();
}

std::int64_t ChunkFeed::cursor_id() const {
  std::lock_guard lock(mutex_);
  return cursor_id_;
}

void ChunkFeed::fetch(std::unique_lock<std::mutex>& lock) {
  fetching_ = true;
  lock.unlock();
  std::shared_ptr<const ChunksBatch> batch;
  std::optional<Error> failure;
  const ChunksCursor::Fetch fetched = fetch_from_cursor(batch, failure);
  const std::int64_t cursor_id = cursor_ ? cursor_->id() : 0;
  lock.lock();
  fetching_ = false;
  cursor_id_ = cursor_id;
  switch (fetched) {
    case ChunksCursor::Fetch::kBatch:
      next_index_ += batch->count;
      batches_.push_back(std::move(batch));
      break;
    case ChunksCursor::Fetch::kEnd: ended_ = true; break;
    case ChunksCursor::Fetch::kFailed: failure_ = std::move(failure); break;
  }
  trim();
  fetched_.notify_all();
}

ChunksCursor::Fetch ChunkFeed::fetch_from_cursor(std::shared_ptr<const ChunksBatch>& batch,
                                                 std::optional<Error>& failure) {
  std::optional<CursorFailure> lost;
  for (;;) {
    if (!cursor_) {
      auto opened = ChunksCursor::open(session_, *query_, next_index_);
      if (!opened) {
        failure = opened.error();
        if (lost) failure = Error{lost->error.message + std::string(kResumeFailed) + opened.error().message};
        return ChunksCursor::Fetch::kFailed;
      }
      cursor_ = std::move(opened).value();
    }
    std::optional<CursorFailure> cursor_failure;
    const ChunksCursor::Fetch fetched = cursor_->fetch(batch, cursor_failure);
    if (fetched == ChunksCursor::Fetch::kBatch && batch->count > 0) resumed_ = false;
    if (fetched != ChunksCursor::Fetch::kFailed) {
      if (fetched == ChunksCursor::Fetch::kEnd) cursor_.reset();
      return fetched;
    }
    cursor_.reset();
    // A lost cursor is sent again from the chunk after the last one received, under
    // the session's retry rules: only when reads may be retried, and once per loss.
    // A query with an end keeps it; with no chunk left before it there is nothing
    // to resume.
    const bool resumable = cursor_failure->lost && !resumed_ && session_.settings().retry_reads &&
                           !(query_->end_index > 0 && next_index_ >= query_->end_index);
    if (!resumable) {
      failure = std::move(cursor_failure->error);
      return fetched;
    }
    resumed_ = true;
    lost = std::move(cursor_failure);
  }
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
