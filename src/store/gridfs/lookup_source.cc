// Chunk lookups: one find per chunk, a few in flight, gathered into a batch.
#include "store/gridfs/lookup_source.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace vandrel::store {
namespace {

constexpr const char* kChunkIndexKey = "n";
constexpr const char* kBatchKey = "chunks";

constexpr std::string_view kNoCursor = "invalid response from server, no 'cursor' document";
constexpr std::string_view kNoBatch = "invalid response from server, no batch of documents";
constexpr std::string_view kNotADocument = "invalid response from server, a batch entry is not a document";

// The process's free helper threads of lookups.
std::counting_semaphore<kLookupHelpers> helper_slots(kLookupHelpers);

std::mutex notice_mutex;
SlowLookupNotice slow_lookup_notice;
std::atomic<bool> slow_lookup_told{false};

void tell_slow_lookup(std::chrono::milliseconds took) {
  if (slow_lookup_told.exchange(true)) return;
  std::lock_guard lock(notice_mutex);
  if (slow_lookup_notice) slow_lookup_notice(took);
}

// What one lookup found: the chunk, or nothing when the database holds no such
// chunk, or why it could not be read.
struct Looked {
  std::optional<BsonHandle> chunk;
  std::optional<Error> failure;
};

// The first document of a single-batch find's reply; none when the batch is empty.
Result<std::optional<BsonHandle>> first_document(const bson_t* reply) {
  bson_iter_t cursor, field;
  if (!bson_iter_init_find(&cursor, reply, "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&cursor)) {
    return Error{std::string(kNoCursor)};
  }
  if (!bson_iter_recurse(&cursor, &field) || !bson_iter_find(&field, "firstBatch") || !BSON_ITER_HOLDS_ARRAY(&field)) {
    return Error{std::string(kNoBatch)};
  }
  bson_iter_t entry;
  if (!bson_iter_recurse(&field, &entry) || !bson_iter_next(&entry)) return std::optional<BsonHandle>();
  if (!BSON_ITER_HOLDS_DOCUMENT(&entry)) return Error{std::string(kNotADocument)};
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&entry, &length, &data);
  return std::optional<BsonHandle>(BsonHandle(bson_new_from_data(data, length)));
}

// Reads the chunk `index` of the query's file: a find of it alone, in one batch, as
// bulk work or not.
Looked look_up(Session& session, const ChunksQuery& query, std::int64_t index, const Scope& scope, bool bulk) {
  Bson filter;
  bson_concat(filter.get(), query.files_id.get());
  // Writers store the index as a 32-bit integer; the server compares numbers by
  // value, so the narrower type matches both.
  if (index <= std::numeric_limits<std::int32_t>::max()) {
    BSON_APPEND_INT32(filter.get(), kChunkIndexKey, static_cast<std::int32_t>(index));
  } else {
    BSON_APPEND_INT64(filter.get(), kChunkIndexKey, index);
  }
  using Found = std::optional<BsonHandle>;
  auto found = session.read<Found>("find", scope, [&](Attempt attempt) -> std::variant<Found, AttemptFailure> {
    Bson command, reply;
    BSON_APPEND_UTF8(command.get(), "find", query.collection.c_str());
    BSON_APPEND_DOCUMENT(command.get(), "filter", filter.get());
    BSON_APPEND_INT32(command.get(), "limit", 1);
    BSON_APPEND_BOOL(command.get(), "singleBatch", true);
    bson_error_t failure;
    const auto started = std::chrono::steady_clock::now();
    const bool sent = mongoc_client_command_with_opts(attempt.client.get(), query.database.c_str(), command.get(),
                                                      mongoc_client_get_read_prefs(attempt.client.get()),
                                                      attempt.options, reply.get(), &failure);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!sent) return attempt_failure(failure, reply.get());
    if (took > kSlowLookup) tell_slow_lookup(took);
    auto first = first_document(reply.get());
    if (!first) return AttemptFailure{first.error()};
    return std::move(first).value();
  }, bulk);
  if (!found) return Looked{std::nullopt, found.error()};
  return Looked{std::move(found).value(), std::nullopt};
}

// Runs `count` lookups from the chunk `first` on, at most kLookupsInFlight at once:
// this thread and a few of their own, as many as the process's helpers left free
// allow, each taking the next chunk not yet asked for. Once a lookup fails or finds
// no chunk, no further one starts.
std::vector<Looked> look_up_all(Session& session, const ChunksQuery& query, std::int64_t first, std::int64_t count,
                                const Scope& scope, bool bulk) {
  std::vector<Looked> looked(static_cast<std::size_t>(count));
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> stop{false};
  auto work = [&] {
    for (std::int64_t i; !stop.load() && (i = next.fetch_add(1)) < count;) {
      Looked& result = looked[static_cast<std::size_t>(i)];
      result = look_up(session, query, first + i, scope, bulk);
      if (result.failure || !result.chunk) stop.store(true);
    }
  };
  std::vector<std::jthread> helpers;
  const std::int64_t width = std::min<std::int64_t>(kLookupsInFlight, count);
  for (std::int64_t i = 1; i < width && helper_slots.try_acquire(); ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      helper_slots.release();
      break;  // no thread to be had: fewer lookups in flight
    }
  }
  work();
  const auto taken = static_cast<std::ptrdiff_t>(helpers.size());
  helpers.clear();  // joins them: their slots are free once the threads are gone
  if (taken > 0) helper_slots.release(taken);
  return looked;
}

}  // namespace

void set_slow_lookup_notice(SlowLookupNotice notice) {
  std::lock_guard lock(notice_mutex);
  slow_lookup_notice = std::move(notice);
}

LookupSource::LookupSource(Session& session, std::shared_ptr<const ChunksQuery> query, std::int64_t first_index,
                           std::int64_t chunk_count)
    : session_(session),
      query_(std::move(query)),
      next_index_(first_index),
      end_(query_->end_index > 0 ? query_->end_index : chunk_count) {}

Next LookupSource::fetch(const Scope& scope, std::shared_ptr<const ChunksBatch>& batch, std::optional<Error>& failure) {
  if (ended_ || next_index_ >= end_) return Next::kEnd;
  const std::int64_t full = std::max<std::int64_t>(query_->batch_size, 1);
  const std::int64_t wanted = fetches_ == 0 ? 1 : fetches_ == 1 ? (full + 1) / 2 : full;
  const std::int64_t count = std::min(wanted, end_ - next_index_);
  // The first read is what a client waits for before its answer starts: it does not
  // queue behind the bulk work of the downloads already under way.
  const bool bulk = query_->bulk && fetches_ >= kStartFetches;
  ++fetches_;
  std::vector<Looked> looked = look_up_all(session_, *query_, next_index_, count, scope, bulk);

  // The chunks found before the first gap or failure make the batch; a failure
  // with none before it fails the fetch, and a gap ends the source after them.
  auto gathered = std::make_shared<ChunksBatch>();
  gathered->reply = std::make_unique<Bson>();
  bson_t chunks;
  BSON_APPEND_ARRAY_BEGIN(gathered->reply->get(), kBatchKey, &chunks);
  for (Looked& one : looked) {
    if (one.failure) {
      if (gathered->count == 0) {
        failure = std::move(one.failure);
        return Next::kFailed;
      }
      break;
    }
    if (!one.chunk) {
      ended_ = true;
      break;
    }
    const std::string key = std::to_string(gathered->count);
    bson_append_document(&chunks, key.c_str(), -1, one.chunk->get());
    ++gathered->count;
  }
  bson_append_array_end(gathered->reply->get(), &chunks);
  if (gathered->count == 0) return Next::kEnd;
  bson_iter_t field;
  bson_iter_init_find(&field, gathered->reply->get(), kBatchKey);
  bson_iter_recurse(&field, &gathered->documents);
  next_index_ += gathered->count;
  batch = std::move(gathered);
  return Next::kGiven;
}

}  // namespace vandrel::store
