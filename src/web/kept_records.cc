// Kept file records: the table, its order of use, and the one find of an id that
// the requests which find no kept record share.
#include "web/kept_records.h"

#include <utility>

#include "common/scope.h"

namespace vandrel::web {
namespace {

std::string key_of(const store::ObjectId& id) { return std::string(id.bytes.begin(), id.bytes.end()); }

}  // namespace

KeptRecords::KeptRecords(Clock::duration keep, std::uint64_t capacity_bytes, Now now)
    : keep_(keep), capacity_(capacity_bytes), now_(std::move(now)) {}

std::uint64_t KeptRecords::charge(const store::FileRecord& record) {
  return 2 * std::uint64_t{record.document.size()} + kKeptRecordOverheadBytes;
}

Result<KeptRecords::Record> KeptRecords::record(const store::ObjectId& id, const Find& find,
                                                std::optional<Clock::time_point> until) {
  const std::string key = key_of(id);
  bool missed = false;
  while (true) {
    std::shared_ptr<Finding> finding;
    Clock::time_point sent;
    {
      MutexLock lock(mutex_);
      if (auto kept = kept_.find(key); kept != kept_.end()) {
        if (now_() - kept->second.found < keep_) {
          // A request that waited for a find and tries again may find what another
          // request's find has kept since: it was a miss all the same.
          if (!missed) ++hits_;
          recent_.splice(recent_.begin(), recent_, kept->second.recent);
          return kept->second.record;
        }
        erase(kept);
      }
      if (!missed) ++misses_;
      missed = true;

      if (auto in_flight = finding_.find(key); in_flight != finding_.end()) {
        const std::shared_ptr<Finding> shared = in_flight->second;
        while (!shared->outcome) {
          if (!until) {
            lock.wait(shared->ended);
          } else if (!lock.wait_until(shared->ended, *until) && !shared->outcome) {
            return Error{std::string(Scope::kDeadlineExceeded)};
          }
        }
        const Result<Record>& outcome = *shared->outcome;
        if (outcome || outcome.error().subjects_own()) return outcome;
        if (until && Clock::now() >= *until) return outcome;
        // The database failed that find, perhaps for its sender's time alone: this
        // request tries again, by a find of its own or one that another has sent since.
        continue;
      }
      finding = std::make_shared<Finding>();
      finding_.emplace(key, finding);
      // The record is known current from the moment its find is sent: its time runs from then.
      sent = now_();
    }

    std::optional<Result<Record>> outcome;
    try {
      outcome.emplace(find());
    } catch (...) {
      // Those that wait must not wait for nothing: they try again by themselves.
      MutexLock lock(mutex_);
      end_find(key, *finding, Error{"the find of the file record ended abnormally"}, sent);
      throw;
    }
    MutexLock lock(mutex_);
    end_find(key, *finding, *outcome, sent);
    return std::move(*outcome);
  }
}

void KeptRecords::end_find(const std::string& key, Finding& finding, const Result<Record>& outcome,
                           Clock::time_point sent) {
  if (outcome) keep(key, outcome.value(), sent);
  finding_.erase(key);
  finding.outcome = outcome;
  finding.ended.notify_all();
}

void KeptRecords::keep(const std::string& key, const Record& record, Clock::time_point found) {
  const std::uint64_t cost = charge(*record);
  if (cost > capacity_) return;  // served, but never kept: it would push out everything else
  if (auto old = kept_.find(key); old != kept_.end()) erase(old);
  recent_.push_front(key);
  kept_.emplace(key, Kept{record, found, cost, recent_.begin()});
  bytes_ += cost;
  while (bytes_ > capacity_) erase(kept_.find(recent_.back()));
}

void KeptRecords::erase(std::unordered_map<std::string, Kept>::iterator kept) {
  bytes_ -= kept->second.charge;
  recent_.erase(kept->second.recent);
  kept_.erase(kept);
}

void KeptRecords::drop(const store::ObjectId& id, const Record& record) {
  MutexLock lock(mutex_);
  auto kept = kept_.find(key_of(id));
  if (kept != kept_.end() && kept->second.record == record) erase(kept);
}

KeptRecords::Figures KeptRecords::figures() {
  MutexLock lock(mutex_);
  return Figures{hits_, misses_, kept_.size(), bytes_};
}

}  // namespace vandrel::web
