#include "store/gridfs/files_find.h"

#include <variant>

#include "store/session/session.h"

namespace vandrel::store {

Result<std::optional<BsonHandle>> find_first_file_document(const Bucket& bucket, const Scope& scope,
                                                           const bson_t* filter, const bson_t* extra_options) {
  using Found = std::optional<BsonHandle>;
  return bucket.session().read<Found>("find", scope, [&](Attempt attempt) -> std::variant<Found, AttemptFailure> {
    const bson_t* options = attempt.options;
    Bson combined;
    if (extra_options) {
      bson_concat(combined.get(), attempt.options);
      bson_concat(combined.get(), extra_options);
      options = combined.get();
    }
    CollectionHandle collection(mongoc_client_get_collection(attempt.client.get(), bucket.database().c_str(),
                                                             bucket.files_collection().c_str()));
    CursorHandle cursor(mongoc_collection_find_with_opts(collection.get(), filter, options, nullptr));
    const bson_t* document = nullptr;
    if (mongoc_cursor_next(cursor.get(), &document)) return Found(BsonHandle(bson_copy(document)));
    bson_error_t failure;
    const bson_t* reply = nullptr;
    if (mongoc_cursor_error_document(cursor.get(), &failure, &reply)) return attempt_failure(failure, reply);
    return Found();
  });
}

}  // namespace vandrel::store
