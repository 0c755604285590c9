// The kept file records' rules, against scripted finds and a clock of the test's:
// a record is used for the keep time after its find was sent and found again
// after it; the bound in bytes drops the least recently used first; concurrent
// requests for one id share one find; failures are never kept, a failure of the
// database is tried again by those that waited for it and a file's own is shared;
// a waiter's own time ends its wait; a dropped record is found again.
#include "web/kept_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vandrel::web {
namespace {

using namespace std::chrono_literals;
using Record = KeptRecords::Record;
using Clock = KeptRecords::Clock;

constexpr auto kKeep = 10s;
// A bound that no test reaches.
constexpr std::uint64_t kRoomy = std::uint64_t{1} << 30;
// How long a test waits for something that must happen before failing instead of
// hanging; never reached when the code is right.
constexpr auto kStuck = 10s;

store::ObjectId id_of(std::uint8_t last) {
  store::ObjectId id;
  id.bytes.fill(0x5f);
  id.bytes.back() = last;
  return id;
}

Record record_of(std::size_t document_bytes) {
  auto record = std::make_shared<store::FileRecord>();
  record->document.assign(document_bytes, 'd');
  return record;
}

// The test's clock: it moves only when the test moves it.
class TestClock {
 public:
  KeptRecords::Now now() {
    return [this] { return Clock::time_point(Clock::duration(ticks_.load())); };
  }
  void advance(Clock::duration by) { ticks_ += by.count(); }

 private:
  std::atomic<Clock::rep> ticks_{Clock::duration(1h).count()};
};

// A find that counts its calls and gives what the test scripts: a record, or a
// failure. While held, each call waits at its start until the test answers it.
class ScriptedFind {
 public:
  explicit ScriptedFind(Result<Record> outcome) : outcome_(std::move(outcome)) {}

  KeptRecords::Find find() {
    return [this]() -> Result<Record> {
      std::unique_lock<std::mutex> lock(mutex_);
      ++calls_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_ || !answers_.empty(); });
      if (answers_.empty()) return outcome_;
      Result<Record> answer = std::move(answers_.front());
      answers_.pop_front();
      return answer;
    };
  }
  // From now on calls wait until answered.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  // The oldest held call (or the next one) gives `outcome`; the others stay held.
  void answer(Result<Record> outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(std::move(outcome));
    changed_.notify_all();
  }
  // No call is held any more, and every later one gives `outcome`.
  void release(Result<Record> outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = std::move(outcome);
    held_ = false;
    changed_.notify_all();
  }
  bool wait_for_calls(int calls) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kStuck, [&] { return calls_ >= calls; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Result<Record> outcome_;
  std::deque<Result<Record>> answers_;
  bool held_ = false;
  int calls_ = 0;
};

Error database_failure() { return Error{"No suitable servers found", Fault::kService}; }
Error no_such_file() { return Error{std::string(store::kFileNotFound), Fault::kSubject}; }

TEST(KeptRecordsTest, ARecordIsUsedForTheKeepTimeAfterItsFindAndFoundAgainAfterIt) {
  struct Case {
    const char* name;
    Clock::duration later;
    int finds;  // after the second request
  };
  const Case cases[] = {
      {"at once", 0s, 1},
      {"a moment before the time runs out", kKeep - 1ns, 1},
      {"when the time runs out", kKeep, 2},
      {"long after", 1h, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClock clock;
    KeptRecords kept(kKeep, kRoomy, clock.now());
    const Record first = record_of(100);
    ScriptedFind find(first);
    ASSERT_EQ(kept.record(id_of(1), find.find(), std::nullopt).value(), first);
    clock.advance(c.later);
    const Record second = record_of(100);
    find.release(second);
    const Result<Record> again = kept.record(id_of(1), find.find(), std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(find.calls(), c.finds);
    EXPECT_EQ(again.value(), c.finds == 1 ? first : second);
    const KeptRecords::Figures figures = kept.figures();
    EXPECT_EQ(figures.hits, c.finds == 1 ? 1u : 0u);
    EXPECT_EQ(figures.misses, c.finds == 1 ? 1u : 2u);
    EXPECT_EQ(figures.records, 1u);
  }
}

TEST(KeptRecordsTest, TheTimeRunsFromWhenTheFindWasSentNotWhenItCameBack) {
  TestClock clock;
  KeptRecords kept(kKeep, kRoomy, clock.now());
  ScriptedFind find(record_of(100));
  find.hold();
  auto first = std::async(std::launch::async, [&] { return kept.record(id_of(1), find.find(), std::nullopt); });
  ASSERT_TRUE(find.wait_for_calls(1));
  clock.advance(kKeep - 1s);  // the find takes most of the keep time
  find.release(record_of(100));
  ASSERT_TRUE(first.get());
  clock.advance(1s);
  ASSERT_TRUE(kept.record(id_of(1), find.find(), std::nullopt));
  EXPECT_EQ(find.calls(), 2);
}

TEST(KeptRecordsTest, KeepsNoMoreThanTheBoundDroppingTheLeastRecentlyUsedFirst) {
  const std::uint64_t each = KeptRecords::charge(*record_of(100));
  TestClock clock;
  KeptRecords kept(kKeep, 2 * each, clock.now());
  ScriptedFind find(record_of(100));
  for (std::uint8_t id : {1, 2}) ASSERT_TRUE(kept.record(id_of(id), find.find(), std::nullopt));
  ASSERT_TRUE(kept.record(id_of(1), find.find(), std::nullopt));  // 1 used again: 2 is now the least recent
  ASSERT_EQ(find.calls(), 2);
  ASSERT_TRUE(kept.record(id_of(3), find.find(), std::nullopt));  // over the bound: 2 goes
  EXPECT_EQ(kept.figures().records, 2u);
  EXPECT_EQ(kept.figures().bytes, 2 * each);

  struct Case {
    std::uint8_t id;
    int finds_after;
  };
  for (const Case& c : {Case{1, 3}, Case{3, 3}, Case{2, 4}}) {
    SCOPED_TRACE(static_cast<int>(c.id));
    ASSERT_TRUE(kept.record(id_of(c.id), find.find(), std::nullopt));
    EXPECT_EQ(find.calls(), c.finds_after);
  }
}

TEST(KeptRecordsTest, ARecordLargerThanTheBoundIsGivenButNeverKept) {
  TestClock clock;
  const Record large = record_of(4096);
  KeptRecords kept(kKeep, KeptRecords::charge(*large) - 1, clock.now());
  ScriptedFind find(large);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(kept.record(id_of(1), find.find(), std::nullopt).value(), large);
  EXPECT_EQ(find.calls(), 2);
  EXPECT_EQ(kept.figures().records, 0u);
  EXPECT_EQ(kept.figures().bytes, 0u);
}

// Starts `count` requests for id 1 while the find is held, and waits until every
// one but the first has counted its miss (so each waits for the find in flight).
std::vector<std::future<Result<Record>>> start_waiting(KeptRecords& kept, ScriptedFind& find, int count,
                                                       std::optional<Clock::time_point> until = std::nullopt) {
  find.hold();
  std::vector<std::future<Result<Record>>> requests;
  for (int i = 0; i < count; ++i) {
    requests.push_back(
        std::async(std::launch::async, [&kept, &find, until] { return kept.record(id_of(1), find.find(), until); }));
    if (i == 0) {
      EXPECT_TRUE(find.wait_for_calls(1));
    }
  }
  const auto deadline = Clock::now() + kStuck;
  while (kept.figures().misses < static_cast<std::uint64_t>(count) && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(kept.figures().misses, static_cast<std::uint64_t>(count));
  return requests;
}

TEST(KeptRecordsTest, ConcurrentRequestsForOneIdShareOneFind) {
  TestClock clock;
  KeptRecords kept(kKeep, kRoomy, clock.now());
  ScriptedFind find(record_of(100));
  auto requests = start_waiting(kept, find, 8);
  const Record found = record_of(100);
  find.release(found);
  for (auto& request : requests) EXPECT_EQ(request.get().value(), found);
  EXPECT_EQ(find.calls(), 1);
  // And the next request uses what the shared find kept.
  EXPECT_EQ(kept.record(id_of(1), find.find(), std::nullopt).value(), found);
  EXPECT_EQ(find.calls(), 1);
}

TEST(KeptRecordsTest, FailuresAreNeverKept) {
  struct Case {
    const char* name;
    Error failure;
  };
  for (const Case& c : {Case{"the database's", database_failure()}, Case{"no such file", no_such_file()}}) {
    SCOPED_TRACE(c.name);
    TestClock clock;
    KeptRecords kept(kKeep, kRoomy, clock.now());
    ScriptedFind find(c.failure);
    const Result<Record> failed = kept.record(id_of(1), find.find(), std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.failure.message);
    EXPECT_EQ(kept.figures().records, 0u);
    const Record found = record_of(100);
    find.release(found);
    EXPECT_EQ(kept.record(id_of(1), find.find(), std::nullopt).value(), found);
    EXPECT_EQ(find.calls(), 2);
  }
}

TEST(KeptRecordsTest, AFilesOwnFailureGoesToThoseThatWaitedForItsFind) {
  TestClock clock;
  KeptRecords kept(kKeep, kRoomy, clock.now());
  ScriptedFind find(record_of(100));
  auto requests = start_waiting(kept, find, 4);
  find.release(no_such_file());
  for (auto& request : requests) {
    const Result<Record> outcome = request.get();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().subjects_own());
  }
  EXPECT_EQ(find.calls(), 1);
}

TEST(KeptRecordsTest, ThoseThatWaitedForAFindTheDatabaseFailedTryAgainTogether) {
  TestClock clock;
  KeptRecords kept(kKeep, kRoomy, clock.now());
  ScriptedFind find(record_of(100));
  auto requests = start_waiting(kept, find, 5);
  // The first request takes its find's failure; the four that waited send one find
  // more among them.
  find.answer(database_failure());
  const Result<Record> first = requests.front().get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, database_failure().message);
  ASSERT_TRUE(find.wait_for_calls(2));
  const Record found = record_of(100);
  find.answer(found);
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].get().value(), found);
  EXPECT_EQ(find.calls(), 2);
}

TEST(KeptRecordsTest, AWaiterWhoseTimeRunsOutGetsTheDeadlineAndTheFindGoesOn) {
  TestClock clock;
  KeptRecords kept(kKeep, kRoomy, clock.now());
  ScriptedFind find(record_of(100));
  find.hold();
  auto first = std::async(std::launch::async, [&] { return kept.record(id_of(1), find.find(), std::nullopt); });
  ASSERT_TRUE(find.wait_for_calls(1));
  const Result<Record> waited = kept.record(id_of(1), find.find(), Clock::now() + 50ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "context deadline exceeded");
  EXPECT_FALSE(waited.error().subjects_own());
  const Record found = record_of(100);
  find.release(found);
  EXPECT_EQ(first.get().value(), found);
  EXPECT_EQ(find.calls(), 1);
}

TEST(KeptRecordsTest, ADroppedRecordIsFoundAgainButAnotherRecordOfTheIdStays) {
  TestClock clock;
  KeptRecords kept(kKeep, kRoomy, clock.now());
  const Record old_record = record_of(100);
  ScriptedFind find(old_record);
  ASSERT_TRUE(kept.record(id_of(1), find.find(), std::nullopt));
  kept.drop(id_of(1), old_record);
  EXPECT_EQ(kept.figures().records, 0u);
  const Record new_record = record_of(100);
  find.release(new_record);
  ASSERT_EQ(kept.record(id_of(1), find.find(), std::nullopt).value(), new_record);
  EXPECT_EQ(find.calls(), 2);
  // A request that still holds the old record drops nothing of the new one.
  kept.drop(id_of(1), old_record);
  EXPECT_EQ(kept.record(id_of(1), find.find(), std::nullopt).value(), new_record);
  EXPECT_EQ(find.calls(), 2);
}

}  // namespace
}  // namespace vandrel::web
