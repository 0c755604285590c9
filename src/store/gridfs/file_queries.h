// The count on fs.files that revalidation makes in a request's scope: the documents
// with a given id and digest. It runs through the session, so it carries its
// deadline, "maxTimeMS" and retries. (The file record's find: file_record.h.) And
// the same judgement made of a record in hand.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "common/scope.h"
#include "store/gridfs/bucket.h"
#include "store/gridfs/file_record.h"
#include "store/gridfs/gridfs_file.h"
#include "store/gridfs/object_id.h"

namespace vandrel::store {

inline constexpr std::string_view kNoFirstBatch = "invalid response from server, no 'firstBatch' field";
inline constexpr std::string_view kNoCountField = "invalid response from server, no 'n' field";

// The number of documents of the files collection of `bucket` whose _id is `id` and
// whose md5 is the text `md5` (0 or 1, as _id is unique). An empty `md5` counts the
// document with that _id and no digest: no md5, a null one or an empty one. One
// "aggregate" command, through the bucket's session.
Result<std::int64_t> count_files(const Bucket& bucket, const Scope& scope, const ObjectId& id, std::string_view md5);

// Whether count_files() of the record's _id and `md5` would count the document of
// `record`, judged from the document's stored bytes with no command: its md5 is the
// text `md5` (or an array that holds it, as a query's equality matches); for an
// empty `md5`, it has no md5, a null one, an empty one, or an array that holds one
// of those.
bool counted_by_digest(const FileRecord& record, std::string_view md5);

}  // namespace vandrel::store
