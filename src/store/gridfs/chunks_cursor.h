// The chunks cursor of a download stream: the find on a bucket's chunks collection
// and its getMores, run by the program itself rather than by a driver cursor.
//
// A driver cursor is bound to the pooled client that opened it, so a download would
// hold a client from its first chunk to its last byte, however slowly its HTTP
// client reads. This cursor sends the find, each getMore and the killCursors as
// commands of their own: each takes a pooled client for its own length, and none is
// held between them. What MongoDB requires of a cursor is kept by hand: every
// getMore goes to the server that opened the cursor (kept by its server id) and
// runs in the logical session of the find: an explicit session started for the
// cursor on the client that sent the find, so the getMores and the killCursors go
// through that same client, taken again for each of them (see session_commands.cc).
//
// The cursor hands out whole batches, each owning the reply that brought it, so
// that several readers may share one (chunk_cache.h); it keeps none of them itself.
// A cursor is used by one thread at a time. It shares its query with the source
// that opened it (query_source.h), and with the streams that made that source.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/scope.h"
#include "store/gridfs/batch_source.h"
#include "store/session/mongo_handles.h"
#include "store/session/session.h"

namespace vandrel::store {

// What a chunks query asks for: the chunks of one file, in order of `n`, from a
// given chunk index on, in batches of `batch_size` documents, and, when
// `end_index` is set, only those before it.
struct ChunksQuery {
  std::string database;
  std::string collection;
  BsonHandle files_id;  // a document whose one element is "files_id" with the file's _id value
  std::int32_t batch_size = 0;
  // 0: up to the file's last chunk. Otherwise the find gets a "limit" of the chunks
  // from its first index up to this one (excluded), so that the server sends no
  // chunk past it, however late the query starts.
  std::int64_t end_index = 0;
  // The query reads more than one batch: its commands are the session's bulk work,
  // which may hold only part of the pool, so that long downloads leave clients to
  // everything else (client_queue.h).
  bool bulk = false;
  // The bytes of the fs.files document that the query's file was read from: streams
  // share one query's batches only when they read the same version of the file.
  std::string file_document;
};

// Why a cursor failed, and whether a new query from where it stopped may mend it:
// the cursor was lost (a network failure, the server forgot it, its time ran out or
// the server stepped down) rather than refused.
struct CursorFailure {
  Error error;
  bool lost = false;
};

class ChunksCursor {
 public:
  // Sends the find for the chunks whose index is `first_index` or more (all of
  // them for 0), and below the query's end index when it has one, to a freshly
  // selected server, under the session's read rules in `scope` (its deadline or
  // the operation timeout, "maxTimeMS", retries). The first batch comes with it.
  // With an end index, `first_index` must lie before it.
  static Result<std::unique_ptr<ChunksCursor>> open(Session& session, std::shared_ptr<const ChunksQuery> query,
                                                    std::int64_t first_index, const Scope& scope);

  ~ChunksCursor();
  ChunksCursor(const ChunksCursor&) = delete;
  ChunksCursor& operator=(const ChunksCursor&) = delete;

  // The find's batch first, then the next batch ("getMore") at each call; kEnd once
  // every batch has been given and the server holds the cursor no more. After kEnd
  // or kFailed the cursor gives nothing more.
  Next fetch(std::shared_ptr<const ChunksBatch>& batch, std::optional<CursorFailure>& failure);

  // Sends "killCursors" when the server still holds the cursor; its outcome is not
  // reported.
  void close();

  // The server's id of the cursor; 0 once the server holds it no more.
  std::int64_t id() const { return id_; }

 private:
  ChunksCursor(Session& session, std::shared_ptr<const ChunksQuery> query, mongoc_client_t* client,
               ClientSessionHandle client_session, std::uint32_t server_id);

  // Takes the cursor's id and batch out of a find or getMore reply.
  Result<std::shared_ptr<const ChunksBatch>> take_batch(std::unique_ptr<Bson> reply, const char* batch_key);
  Next get_more(std::shared_ptr<const ChunksBatch>& batch, std::optional<CursorFailure>& failure);
  // Ends the explicit session once the server holds no cursor in it.
  void end_client_session();

  Session* session_;
  const std::shared_ptr<const ChunksQuery> query_;
  mongoc_client_t* client_;   // the pooled client of the explicit session; not held between commands
  ClientSessionHandle client_session_;
  std::uint32_t server_id_;
  std::int64_t id_ = 0;
  std::shared_ptr<const ChunksBatch> first_batch_;  // the find's, until fetched
  bool finished_ = false;
};

}  // namespace vandrel::store
