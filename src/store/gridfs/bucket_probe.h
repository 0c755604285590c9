// The start-up's look into the bucket: whether fs.files holds any file at all. A
// database with no file in its bucket is empty, or is not the one meant (a wrong
// -database answers every file 404 without another word), which start-up says.
#pragma once

#include "common/result.h"
#include "common/scope.h"
#include "store/gridfs/bucket.h"

namespace vandrel::store {

// Whether the bucket's files collection holds a document: one "find" under the
// session's read rules, in `scope`, for the _id of one document in a single batch.
Result<bool> bucket_holds_a_file(const Bucket& bucket, const Scope& scope);

}  // namespace vandrel::store
