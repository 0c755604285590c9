// The count on fs.files that revalidation makes in a request's scope: the documents
// with a given id and digest. It runs through the session, so it carries its
// deadline, "maxTimeMS" and retries. (The file record's find: file_record.h.)
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "common/scope.h"
#include "store/gridfs/bucket.h"
#include "store/gridfs/gridfs_file.h"
#include "store/gridfs/object_id.h"
#include "store/session/session.h"

namespace vandrel::store {

inline constexpr std::string_view kNoFirstBatch = "invalid response from server, no 'firstBatch' field";
inline constexpr std::string_view kNoCountField = "invalid response from server, no 'n' field";

// The number of documents of the files collection of bucket `bucket` (fs.files unless
// told) in `database` whose _id is `id` and whose md5
// is the text `md5` (0 or 1, as _id is unique). An empty `md5` counts the document
// with that _id and no digest: no md5, a null one or an empty one. One "aggregate"
// command.
Result<std::int64_t> count_files(Session& session, const Scope& scope, std::string_view database, const ObjectId& id,
                                 std::string_view md5, std::string_view bucket = kBucketName);

}  // namespace vandrel::store
