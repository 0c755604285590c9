// The two reads the HTTP layer makes on fs.files in a request's scope: counting the
// documents with a given id and digest (revalidation), and finding one file record.
// Both run through the session, so they carry its deadline, "maxTimeMS" and retries.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "common/scope.h"
#include "store/gridfs_file.h"
#include "store/object_id.h"
#include "store/session.h"

namespace vandrel::store {

inline constexpr std::string_view kNoFirstBatch = "invalid response from server, no 'firstBatch' field";
inline constexpr std::string_view kNoCountField = "invalid response from server, no 'n' field";
inline constexpr std::string_view kFileRecordNotFound = "no file record with the given id";

// The number of fs.files documents in `database` whose _id is `id` and whose md5
// is the text `md5` (0 or 1, as _id is unique). An empty `md5` counts the document
// with that _id and no digest: no md5, a null one or an empty one. One "aggregate"
// command.
Result<std::int64_t> count_files(Session& session, const Scope& scope, std::string_view database, const ObjectId& id,
                                 std::string_view md5);

// The record of the fs.files document in `database` whose _id is `id`. Finding no
// such document is a failure, and so is a document that does not decode.
Result<gridfsFile> find_file(Session& session, const Scope& scope, std::string_view database, const ObjectId& id);

}  // namespace vandrel::store
