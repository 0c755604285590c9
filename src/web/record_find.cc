/*
 * Chooses between a find per request and the kept records, by whether service.kept_records() is
 * null. With kept records, find_record passes them a find to run, and a failure to load the first
 * chunk goes through forget_if_gone, which can drop the record.
 */
#include "web/record_find.h"

#include "store/gridfs/file_queries.h"

namespace vandrel::web {

Result<RecordPtr> find_record(const FileService& service, const Scope& work,
                              std::optional<store::Session::Clock::time_point> deadline, const store::ObjectId& id) {
  KeptRecords* kept = service.kept_records();
  // Here the find is bounded by `work` alone; `deadline` goes unused.
  if (!kept) return store::find_file_record(service.bucket(), work, id);
  const auto find = [&service, &id, deadline] {
    const Scope::Ptr shared = store::Session::under_deadline(Scope::root(), deadline);
    return store::find_file_record(service.bucket(), *shared, id);
  };
  return kept->record(id, find, deadline);
}

bool tag_current_by_record(const TagPieces& tag, const store::FileRecord& record) {
  return store::counted_by_digest(record, tag.digest);
}

Status first_chunk_in_hand(const FileService& service, const store::ObjectId& id, const RecordPtr& record,
                           store::DownloadStream& stream) {
  if (!service.kept_records()) return {};
  Status loaded = stream.load_first_chunk();
  if (!loaded) forget_if_gone(service, id, record, loaded.error());
  return loaded;
}

void forget_if_gone(const FileService& service, const store::ObjectId& id, const RecordPtr& record,
                    const Error& failure) {
  // A failure that is not the file's own says nothing about the record, so the record stays kept.
  if (KeptRecords* kept = service.kept_records(); kept && failure.subjects_own()) kept->drop(id, record);
}

}  // namespace vandrel::web
