// Kept file records: the records that finds brought, each used for a set time
// (-keeprecords) by every request of its file without asking the database again.
//
// A GridFS file never changes under its id, so the record found a moment ago is the
// file's record still; only a file deleted or replaced under its id makes it stale,
// and then for no longer than the time it is kept. Requests for one id that find no
// kept record share one find: the first sends it, the others wait for its outcome.
// What the find brought is kept; a failure is never kept (a database that failed
// may answer the next request), nor is a file's own failure such as "no such file"
// (a file written a moment later under that id must not be answered 404 for the
// whole time). Records are kept up to a bound in bytes, least recently used out
// first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/mutex.h"
#include "common/result.h"
#include "store/gridfs/file_record.h"
#include "store/gridfs/object_id.h"

namespace vandrel::web {

// The bound of the kept records' bytes: some twenty thousand records of a usual size.
inline constexpr std::uint64_t kKeptRecordsBytes = std::uint64_t{32} << 20;
// What a kept record costs beyond its document's bytes: the record's own fields, the
// table's entry and its place in the order of use.
inline constexpr std::uint64_t kKeptRecordOverheadBytes = 1024;

class KeptRecords {
 public:
  using Clock = std::chrono::steady_clock;
  using Record = std::shared_ptr<const store::FileRecord>;
  // The find of one file's record, run by the request that finds none kept.
  using Find = std::function<Result<Record>()>;
  // The time by which records are judged fresh: the steady clock, or a test's.
  using Now = std::function<Clock::time_point()>;

  struct Figures {
    // Since the start: requests answered from a kept record, and those that found
    // none (they sent a find, or waited for another request's).
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t records = 0;  // kept now
    std::uint64_t bytes = 0;    // what they are charged against the bound
  };

  // Keeps each record for `keep` (more than 0) after its find was sent, up to
  // `capacity_bytes` of records.
  KeptRecords(Clock::duration keep, std::uint64_t capacity_bytes, Now now);
  KeptRecords(const KeptRecords&) = delete;
  KeptRecords& operator=(const KeptRecords&) = delete;

  // The record of `id`: the one kept, when its time has not run out; else the
  // outcome of a find, which this thread runs with `find` or waits for while
  // another thread runs it, until `until` (none: as long as it takes). A find that
  // fails for the database's reason is not taken over by those that waited for it:
  // each tries again within its own time, so that no request gets a failure that
  // came of another's shorter time. A failure of the file's own is shared.
  Result<Record> record(const store::ObjectId& id, const Find& find, std::optional<Clock::time_point> until)
      EXCLUDES(mutex_);

  // Drops the kept record of `id` if it is `record` (a later find may have kept
  // another): its file has turned out to be gone.
  void drop(const store::ObjectId& id, const Record& record) EXCLUDES(mutex_);

  Figures figures() EXCLUDES(mutex_);

  // What `record` is charged against the bound: its document twice (as stored, and
  // decoded) and the overhead of an entry.
  static std::uint64_t charge(const store::FileRecord& record);

 private:
  // A find in flight, and its outcome for those that wait for it.
  struct Finding {
    std::condition_variable ended;
    std::optional<Result<Record>> outcome;
  };
  struct Kept {
    Record record;
    Clock::time_point found;  // when its find was sent
    std::uint64_t charge = 0;
    std::list<std::string>::iterator recent;  // its place in recent_
  };

  // Keeps `record`, found by a find sent at `found`, dropping the least recently
  // used records past the bound.
  void keep(const std::string& key, const Record& record, Clock::time_point found) REQUIRES(mutex_);
  void erase(std::unordered_map<std::string, Kept>::iterator kept) REQUIRES(mutex_);
  // Ends the one find of `key`, sent at `sent`: keeps what it brought and tells those
  // that wait for it its outcome.
  void end_find(const std::string& key, Finding& finding, const Result<Record>& outcome, Clock::time_point sent)
      REQUIRES(mutex_);

  const Clock::duration keep_;
  const std::uint64_t capacity_;
  const Now now_;

  Mutex mutex_;
  // By the id's 12 bytes.
  std::unordered_map<std::string, Kept> kept_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::shared_ptr<Finding>> finding_ GUARDED_BY(mutex_);
  // The ids of the kept records, most recently used first.
  std::list<std::string> recent_ GUARDED_BY(mutex_);
  std::uint64_t bytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t hits_ GUARDED_BY(mutex_) = 0;
  std::uint64_t misses_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vandrel::web
