#include "store/gridfs/bucket_probe.h"

#include "store/gridfs/files_find.h"
#include "store/session/mongo_handles.h"

namespace vandrel::store {

Result<bool> bucket_holds_a_file(const Bucket& bucket, const Scope& scope) {
  // The find's own options beside the session's: one document, its _id alone, and
  // no cursor left open on the server.
  Bson options;
  bson_t projection;
  BSON_APPEND_INT32(options.get(), "limit", 1);
  BSON_APPEND_DOCUMENT_BEGIN(options.get(), "projection", &projection);
  BSON_APPEND_INT32(&projection, "_id", 1);
  bson_append_document_end(options.get(), &projection);
  BSON_APPEND_BOOL(options.get(), "singleBatch", true);

  const Bson filter;
  auto found = find_first_file_document(bucket, scope, filter.get(), options.get());
  if (!found) return found.error();
  return found->has_value();
}

}  // namespace vandrel::store
