// The batch source of a download on a database that cannot stream a file's chunks
// in order: each chunk is read by a lookup of its own ({files_id, n} equal to the
// file's id and the chunk's index), a few at once, and the chunks of one fetch are
// handed out together as one batch, in order.
//
// A server that sorts a query's results itself (FerretDB, whose backends do not
// sort) reads every chunk of the file before it sends the first one, so the first
// byte of a film, and of every seek in it, waits for the whole film; a lookup by
// equality is served from an index at once, wherever the chunk lies. Each lookup is
// a find of one document in a single batch: a cursor left open would make such a
// server read the rest of what the filter selects when it is closed.
//
// The first fetch brings the first chunk alone, so that the first byte waits for
// one lookup, and the second half a batch: with the first chunk, at least the first
// MiB (a batch holds 2 MiB of chunks), what a delivery reads before its answer
// starts. Neither is bulk work (client_queue.h), and the second is half a batch
// so that files started at once cost the database half as many lookups before
// their first bytes. Each later fetch brings up to the query's batch size, as bulk
// work when the query is. Each lookup is
// a read of the session (a freshly selected server, "maxTimeMS", retried by the
// session's rules), so a lookup lost to a failover is sent again; the fetch fails
// when one cannot be mended. A chunk that is not there ends the source after the
// chunks before it, as a cursor ends where the chunks end, and the stream that
// reads it finds the file short. The source holds nothing on the server between
// fetches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/scope.h"
#include "store/gridfs/batch_source.h"
#include "store/gridfs/chunks_cursor.h"
#include "store/session/session.h"

namespace vandrel::store {

// How many lookups of one fetch are in flight at once: enough to keep the database
// busy between one lookup's reply and the next one's start, few enough that one
// download does not take the clients of the pool that bulk work may hold.
inline constexpr int kLookupsInFlight = 4;
// How many threads of their own the fetches of the whole process may run lookups on
// at once, beside the threads that fetch: a fetch that finds none free runs its
// lookups with fewer in flight, down to one at a time on its own thread. Fetches of
// large files may hold a tenth of the session's pool at once (ten clients by
// default): more helpers would only wait for a client, each with a stack.
inline constexpr int kLookupHelpers = 16;
// A lookup that takes longer than this on the server is slow: with the index that
// serves it, one takes tens of milliseconds at any place in any file.
inline constexpr std::chrono::milliseconds kSlowLookup{500};

// Told once per process, of the first lookup slower than kSlowLookup, with its time.
using SlowLookupNotice = std::function<void(std::chrono::milliseconds took)>;
// Sets what hears of a slow lookup (nothing until set). Called before any lookup.
void set_slow_lookup_notice(SlowLookupNotice notice);

class LookupSource : public BatchSource {
 public:
  // A source of the chunks of `query` from the chunk `first_index` on, up to the
  // query's end index or, without one, to `chunk_count`, the file's number of
  // chunks. Sends nothing until the first fetch.
  LookupSource(Session& session, std::shared_ptr<const ChunksQuery> query, std::int64_t first_index,
               std::int64_t chunk_count);

  Next fetch(const Scope& scope, std::shared_ptr<const ChunksBatch>& batch, std::optional<Error>& failure) override;

 private:
  Session& session_;
  const std::shared_ptr<const ChunksQuery> query_;
  std::int64_t next_index_;   // the chunk the next fetch starts at
  const std::int64_t end_;    // the chunk the source stops before
  // The fetches that bring a start's first read, never bulk work (above).
  static constexpr int kStartFetches = 2;
  int fetches_ = 0;
  bool ended_ = false;        // a chunk was not there: nothing follows it
};

}  // namespace vandrel::store
