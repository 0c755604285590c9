// The batch source of a download: a chunks query on the database, resumed when its
// cursor is lost mid-file.
//
// The first fetch sends the find, in the fetch's scope (the deadline of the
// download that fetches); each later fetch sends a getMore. A cursor that is lost (a
// network failure, a server that forgot it or ran out of the find's time, a primary
// that stepped down) is sent again from the chunk after the last one received, on a
// freshly selected server, under the session's retry rules, once per loss; a query
// with an end keeps it, so a resumed query asks for no chunk past it either. The
// source's cursor is closed ("killCursors" when the server still holds it) when the
// source ends or is released; after a release, the next fetch sends a find from the
// chunk after the last one received.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/scope.h"
#include "store/gridfs/batch_source.h"
#include "store/gridfs/chunks_cursor.h"
#include "store/session/session.h"

namespace vandrel::store {

class QuerySource : public BatchSource {
 public:
  // A source of the chunks of `query` from the chunk `first_index` on. Sends nothing
  // until the first fetch.
  QuerySource(Session& session, std::shared_ptr<const ChunksQuery> query, std::int64_t first_index);

  Next fetch(const Scope& scope, std::shared_ptr<const ChunksBatch>& batch, std::optional<Error>& failure) override;
  void release() override { cursor_.reset(); }
  std::int64_t cursor_id() const override { return cursor_ ? cursor_->id() : 0; }

 private:
  Session& session_;
  const std::shared_ptr<const ChunksQuery> query_;
  std::unique_ptr<ChunksCursor> cursor_;
  std::int64_t next_index_;  // the chunk index the next batch starts at
  bool resumed_ = false;     // a lost cursor was resumed and no chunk came since
};

}  // namespace vandrel::store
