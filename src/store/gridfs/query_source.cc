// The chunks query as a batch source: the cursor's batches, and the resumption of
// a lost cursor.
#include "store/gridfs/query_source.h"

#include <string>
#include <string_view>
#include <utility>

namespace vandrel::store {
namespace {

constexpr std::string_view kResumeFailed = "; resuming the chunks query failed: ";

}  // namespace

QuerySource::QuerySource(Session& session, std::shared_ptr<const ChunksQuery> query, std::int64_t first_index)
    : session_(session), query_(std::move(query)), next_index_(first_index) {}

Next QuerySource::fetch(const Scope& scope, std::shared_ptr<const ChunksBatch>& batch, std::optional<Error>& failure) {
  std::optional<CursorFailure> lost;
  for (;;) {
    if (!cursor_) {
      // A query with an end that has received every chunk before it has no more to
      // ask for (its cursor was let go before the server reported its end).
      if (query_->end_index > 0 && next_index_ >= query_->end_index) return Next::kEnd;
      auto opened = ChunksCursor::open(session_, query_, next_index_, scope);
      if (!opened) {
        failure = opened.error();
        if (lost) {
          failure = Error{lost->error.message + std::string(kResumeFailed) + opened.error().message,
                          opened.error().fault};
        }
        return Next::kFailed;
      }
      cursor_ = std::move(opened).value();
    }
    std::optional<CursorFailure> cursor_failure;
    const Next fetched = cursor_->fetch(batch, cursor_failure);
    if (fetched == Next::kGiven) {
      next_index_ += batch->count;
      if (batch->count > 0) resumed_ = false;
      return fetched;
    }
    if (fetched == Next::kEnd) {
      cursor_.reset();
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

}  // namespace vandrel::store
