// The one find on the bucket's files collection that both the file record and the
// start-up's look into the bucket send: the first document that a filter matches,
// under the session's read rules (a client of the pool, the command options, the
// retries of a read).
#pragma once

#include <optional>

#include "common/result.h"
#include "common/scope.h"
#include "store/gridfs/bucket.h"
#include "store/session/mongo_handles.h"

namespace vandrel::store {

// The first fs.files document that `filter` matches, copied out of the reply; none
// when no document matches. `extra_options` (may be null) go into the find after the
// session's own.
Result<std::optional<BsonHandle>> find_first_file_document(const Bucket& bucket, const Scope& scope,
                                                           const bson_t* filter, const bson_t* extra_options);

}  // namespace vandrel::store
