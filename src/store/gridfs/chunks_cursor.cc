// The chunks cursor: the find, the getMores and the killCursors, each a command of
// its own on a client taken from the pool for that command only.
//
// The find runs as a read of the session (a freshly selected server, "maxTimeMS",
// retries). A getMore goes to the cursor's server without "maxTimeMS": MongoDB
// refuses one on a getMore of a cursor that is not tailable, and the operation
// timeout bounds it through the wait for a client, the socket timeout through its
// exchange.
#include "store/gridfs/chunks_cursor.h"

#include <utility>
#include <variant>

namespace vandrel::store {
namespace {

constexpr const char* kChunkIndexKey = "n";
constexpr const char* kFirstBatch = "firstBatch";
constexpr const char* kNextBatch = "nextBatch";

// Server error codes after which the cursor is gone but a new query may go on
// where it stopped: the server no longer knows the cursor (restarted, or killed an
// idle cursor), and the time of the operation that opened the cursor ran out
// (MongoDB carries the find's unused maxTimeMS over to every getMore of a cursor
// that is not tailable, so a long download would run out of it mid-file). The
// retryable-reads codes (not primary, shutting down, ...) count too.
constexpr std::uint32_t kCursorNotFound = 43;
constexpr std::uint32_t kMaxTimeMSExpired = 50;

constexpr std::string_view kNoCursor = "invalid response from server, no 'cursor' document";
constexpr std::string_view kNoCursorId = "invalid response from server, no cursor 'id'";
constexpr std::string_view kNoBatch = "invalid response from server, no batch of documents";
constexpr std::string_view kNothingBeforeEnd = "chunks query starts at or after its end";

Error error(std::string_view text) { return Error{std::string(text)}; }

}  // namespace

Result<std::unique_ptr<ChunksCursor>> ChunksCursor::open(Session& session, std::shared_ptr<const ChunksQuery> shared,
                                                         std::int64_t first_index, const Scope& scope) {
  const ChunksQuery& query = *shared;
  // A "limit" of 0 would mean no limit at all: a query with an end asks for one
  // chunk at least.
  const std::int64_t limit = query.end_index > 0 ? query.end_index - first_index : 0;
  if (query.end_index > 0 && limit <= 0) return error(kNothingBeforeEnd);
  Bson filter, sort;
  bson_concat(filter.get(), query.files_id.get());
  if (first_index > 0) {
    bson_t range;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), kChunkIndexKey, &range);
    BSON_APPEND_INT64(&range, "$gte", first_index);
    bson_append_document_end(filter.get(), &range);
  }
  BSON_APPEND_INT32(sort.get(), kChunkIndexKey, 1);

  struct Opened {
    std::unique_ptr<Bson> reply;
    mongoc_client_t* client = nullptr;
    ClientSessionHandle client_session;
    std::uint32_t server_id = 0;
  };
  auto opened = session.read<Opened>("find", scope, [&](Attempt attempt) -> std::variant<Opened, AttemptFailure> {
    Bson command, options;
    BSON_APPEND_UTF8(command.get(), "find", query.collection.c_str());
    BSON_APPEND_DOCUMENT(command.get(), "filter", filter.get());
    BSON_APPEND_DOCUMENT(command.get(), "sort", sort.get());
    BSON_APPEND_INT32(command.get(), "batchSize", query.batch_size);
    if (limit > 0) BSON_APPEND_INT64(command.get(), "limit", limit);

    bson_error_t failure;
    SessionOptsHandle session_options(mongoc_session_opts_new());
    // Reads of one cursor need no causal order of their own.
    mongoc_session_opts_set_causal_consistency(session_options.get(), false);
    Opened result{std::make_unique<Bson>(), attempt.client.get(),
                  ClientSessionHandle(mongoc_client_start_session(attempt.client.get(), session_options.get(), &failure)),
                  attempt_server_id(attempt)};
    if (!result.client_session) return AttemptFailure{Error{failure.message}};
    // The options carry "serverId" and, under the operation timeout, "maxTimeMS".
    bson_concat(options.get(), attempt.options);
    if (!mongoc_client_session_append(result.client_session.get(), options.get(), &failure)) {
      return AttemptFailure{Error{failure.message}};
    }
    if (mongoc_client_command_with_opts(attempt.client.get(), query.database.c_str(), command.get(),
                                        mongoc_client_get_read_prefs(attempt.client.get()), options.get(),
                                        result.reply->get(), &failure)) {
      return result;
    }
    // The explicit session ends here, while this attempt still holds its client.
    return attempt_failure(failure, result.reply->get());
  }, query.bulk);
  if (!opened) return opened.error();

  std::unique_ptr<ChunksCursor> cursor(new ChunksCursor(session, std::move(shared), opened->client,
                                                        std::move(opened->client_session), opened->server_id));
  auto first = cursor->take_batch(std::move(opened->reply), kFirstBatch);
  if (!first) return first.error();
  cursor->first_batch_ = std::move(first).value();
  return cursor;
}

ChunksCursor::ChunksCursor(Session& session, std::shared_ptr<const ChunksQuery> query, mongoc_client_t* client,
                           ClientSessionHandle client_session, std::uint32_t server_id)
    : session_(&session),
      query_(std::move(query)),
      client_(client),
      client_session_(std::move(client_session)),
      server_id_(server_id) {}

ChunksCursor::~ChunksCursor() { close(); }

Result<std::shared_ptr<const ChunksBatch>> ChunksCursor::take_batch(std::unique_ptr<Bson> reply,
                                                                     const char* batch_key) {
  auto batch = std::make_shared<ChunksBatch>();
  batch->reply = std::move(reply);
  bson_iter_t cursor, field;
  if (!bson_iter_init_find(&cursor, batch->reply->get(), "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&cursor)) {
    return error(kNoCursor);
  }
  if (!bson_iter_recurse(&cursor, &field) || !bson_iter_find(&field, "id") || !BSON_ITER_HOLDS_NUMBER(&field)) {
    return error(kNoCursorId);
  }
  id_ = bson_iter_as_int64(&field);
  if (id_ == 0) end_client_session();
  if (!bson_iter_recurse(&cursor, &field) || !bson_iter_find(&field, batch_key) || !BSON_ITER_HOLDS_ARRAY(&field) ||
      !bson_iter_recurse(&field, &batch->documents)) {
    return error(kNoBatch);
  }
  for (bson_iter_t entry = batch->documents; bson_iter_next(&entry);) ++batch->count;
  return std::shared_ptr<const ChunksBatch>(std::move(batch));
}

Next ChunksCursor::fetch(std::shared_ptr<const ChunksBatch>& batch, std::optional<CursorFailure>& failure) {
  if (finished_) return Next::kEnd;
  if (first_batch_) {
    batch = std::move(first_batch_);
    return Next::kGiven;
  }
  if (id_ == 0) {
    close();
    return Next::kEnd;
  }
  const Next fetched = get_more(batch, failure);
  if (fetched == Next::kFailed) close();
  return fetched;
}

Next ChunksCursor::get_more(std::shared_ptr<const ChunksBatch>& batch, std::optional<CursorFailure>& failure) {
  Bson command;
  BSON_APPEND_INT64(command.get(), "getMore", id_);
  BSON_APPEND_UTF8(command.get(), "collection", query_->collection.c_str());
  BSON_APPEND_INT32(command.get(), "batchSize", query_->batch_size);

  auto reply = std::make_unique<Bson>();
  const auto refused = session_->run_on_client(*Scope::root(), client_, client_session_.get(), server_id_,
                                               query_->database.c_str(), command.get(), *reply, query_->bulk);
  if (!refused) {
    auto taken = take_batch(std::move(reply), kNextBatch);
    if (!taken) {
      failure = CursorFailure{taken.error()};
      return Next::kFailed;
    }
    batch = std::move(taken).value();
    return Next::kGiven;
  }
  if (refused->sent) {
    // A failed getMore ends the cursor on the server; after a network failure the
    // server cannot be told anything, and its idle-cursor timeout ends it. (The
    // driver discards the server session of a command that failed on the network.)
    id_ = 0;
    end_client_session();
  }
  const bool lost = refused->network || refused->retryable || refused->code == kCursorNotFound ||
                    refused->code == kMaxTimeMSExpired;
  failure = CursorFailure{refused->error, lost};
  return Next::kFailed;
}

void ChunksCursor::close() {
  finished_ = true;
  first_batch_.reset();
  if (id_ != 0 && client_session_) {
    Bson command, reply;
    bson_t cursors;
    BSON_APPEND_UTF8(command.get(), "killCursors", query_->collection.c_str());
    BSON_APPEND_ARRAY_BEGIN(command.get(), "cursors", &cursors);
    BSON_APPEND_INT64(&cursors, "0", id_);
    bson_append_array_end(command.get(), &cursors);
    // The outcome is not reported: the server forgets a cursor it cannot be told of.
    (void)session_->run_on_client(*Scope::root(), client_, client_session_.get(), server_id_,
                                  query_->database.c_str(), command.get(), reply);
    id_ = 0;
  }
  end_client_session();
}

void ChunksCursor::end_client_session() {
  if (client_session_) session_->end_client_session(client_, std::move(client_session_));
}

}  // namespace vandrel::store
