// A batch source: where the batches of one chunks query come from, in order. The
// chunk cache (chunk_cache.h) shares one source's batches among the downloads that
// read them; the source it is given is a database query (query_source.h) in the
// program, and a scripted one in the unit tests of the sharing rules.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.h"
#include "common/scope.h"
#include "store/session/mongo_handles.h"

namespace vandrel::store {

// One batch of a chunks query: the reply that brought it, and its documents. A
// batch is shared, read-only, by every reader of its feed, and lives as long as
// the last of them holds it.
struct ChunksBatch {
  std::unique_ptr<Bson> reply;
  bson_iter_t documents{};  // over the batch's entries inside `reply`, before the first
  std::int64_t count = 0;   // the number of entries
};

// How asking for what comes next of a file's chunks ended: for a batch (of a
// source, a chunks cursor or the chunk cache), a chunk document (of a chunk cache
// reader) or a chunk (of a download stream).
enum class Next {
  kGiven,   // it is given
  kEnd,     // nothing follows
  kFailed,  // nothing can come; the failure that comes with it says why
  // What was asked for is not where the asker is (its batch was dropped, or its
  // feed stops before it): the asker goes on elsewhere. Only the chunk cache and
  // its readers answer so.
  kBehind,
};

class BatchSource {
 public:
  virtual ~BatchSource() = default;

  // The next batch (kGiven); kEnd once the query has no more; kFailed, with
  // `failure`, when none can come; never kBehind. After kEnd or kFailed, nothing more is asked.
  // A command that the fetch must start anew (a query's find) runs in `scope`.
  // Called by one thread at a time, with no lock held.
  virtual Next fetch(const Scope& scope, std::shared_ptr<const ChunksBatch>& batch,
                     std::optional<Error>& failure) = 0;

  // Lets go of what the source holds on the server while nobody reads it (a
  // query's cursor); the next fetch starts again from where the source stopped.
  virtual void release() {}

  // The server's id of the cursor that the batches come from; 0 when there is none.
  // Asked by the thread that fetches, after each fetch. For diagnostics.
  virtual std::int64_t cursor_id() const { return 0; }
};

}  // namespace vandrel::store
