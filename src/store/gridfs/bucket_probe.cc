#include "store/gridfs/bucket_probe.h"

#include <variant>

#include "store/session/mongo_handles.h"
#include "store/session/session.h"

namespace vandrel::store {
namespace {

// The find's own options beside the session's: one document, its _id alone, and no
// cursor left open on the server.
void append_probe_options(bson_t* options) {
  bson_t projection;
  BSON_APPEND_INT32(options, "limit", 1);
  BSON_APPEND_DOCUMENT_BEGIN(options, "projection", &projection);
  BSON_APPEND_INT32(&projection, "_id", 1);
  bson_append_document_end(options, &projection);
  BSON_APPEND_BOOL(options, "singleBatch", true);
}

}  // namespace

Result<bool> bucket_holds_a_file(const Bucket& bucket, const Scope& scope) {
  const Bson filter;
  return bucket.session().read<bool>(scope, [&](Attempt attempt) -> std::variant<bool, AttemptFailure> {
    Bson options;
    bson_concat(options.get(), attempt.options);
    append_probe_options(options.get());
    CollectionHandle collection(mongoc_client_get_collection(attempt.client.get(), bucket.database().c_str(),
                                                             bucket.files_collection().c_str()));
    CursorHandle cursor(mongoc_collection_find_with_opts(collection.get(), filter.get(), options.get(), nullptr));
    const bson_t* document = nullptr;
    if (mongoc_cursor_next(cursor.get(), &document)) return true;
    bson_error_t failure;
    const bson_t* reply = nullptr;
    if (mongoc_cursor_error_document(cursor.get(), &failure, &reply)) return attempt_failure(failure, reply);
    return false;
  });
}

}  // namespace vandrel::store
