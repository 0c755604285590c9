// record_find: how the file handler has the record of the file it answers: by a
// find of its own, or, with kept records (-keeprecords), the record kept for the
// file or the one find that the requests for it share; and, with kept records, what
// the handler must check of a record that it did not find itself: that its tag is
// still the one a client holds, judged as the count would judge it, and that the
// file's chunks are still there before the head goes out.
#pragma once

#include <memory>
#include <optional>

#include "common/result.h"
#include "common/scope.h"
#include "store/gridfs/download_stream.h"
#include "store/gridfs/file_record.h"
#include "store/gridfs/object_id.h"
#include "store/session/session.h"
#include "web/entity_tag.h"
#include "web/file_service.h"

namespace vandrel::web {

using RecordPtr = std::shared_ptr<const store::FileRecord>;

// The record of file `id`. Without kept records: one find in `work`. With them: the
// kept record, or the outcome of a find that the requests for `id` share; it runs
// under `deadline` in no request's scope, so that a client that goes away does not
// cancel it for the others.
Result<RecordPtr> find_record(const FileService& service, const Scope& work,
                              std::optional<store::Session::Clock::time_point> deadline, const store::ObjectId& id);

// Whether `tag` (a bare tag of If-None-Match that names the record's file) is
// current by `record`, as the count on fs.files would judge it, with no command.
bool tag_current_by_record(const TagPieces& tag, const store::FileRecord& record);

// With kept records: loads the first chunk of `stream` (of `record` of file `id`)
// before the head goes out, so that a record kept for a file deleted since, whose
// chunks are gone, answers with the failure (404) rather than a head and a cut body,
// and is no longer kept. Without kept records: nothing, as the stream's first read
// brings the chunk.
Status first_chunk_in_hand(const FileService& service, const store::ObjectId& id, const RecordPtr& record,
                           store::DownloadStream& stream);

// With kept records: after `failure` to open a stream of `record` of file `id`, the
// record is no longer kept when the failure is the file's own.
void forget_if_gone(const FileService& service, const store::ObjectId& id, const RecordPtr& record,
                    const Error& failure);

}  // namespace vandrel::web
