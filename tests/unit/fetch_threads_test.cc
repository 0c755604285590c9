// The chunk cache's fetch threads: openings before the next batches, and no more
// threads at once than the bound.
#include "store/gridfs/fetch_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vandrel::store {
namespace {

using namespace std::chrono_literals;

constexpr auto kStuck = 10s;  // never reached when the code is right
constexpr auto kSettle = 50ms;

// What the tasks of a test share: the order they ran in, how many run now and the
// most that ran at once, and a gate that holds them until the test opens it.
class Board {
 public:
  std::function<void()> task(std::string name) {
    return [this, name] {
      std::unique_lock<std::mutex> lock(mutex_);
      order_.push_back(name);
      peak_ = std::max(peak_, ++running_);
      changed_.notify_all();
      changed_.wait_for(lock, kStuck, [this] { return open_; });
      --running_;
      ++done_;
      changed_.notify_all();
    };
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` run at once; false if they never do.
  bool running(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kStuck, [&] { return running_ == count; });
  }
  bool done(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kStuck, [&] { return done_ == count; });
  }
  int running_now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
  }
  int peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
  int running_ = 0;
  int peak_ = 0;
  int done_ = 0;
  bool open_ = false;
};

// With the one thread busy, the fetches that wait go openings first, each class in
// the order it came.
TEST(FetchThreadsTest, OpeningsGoBeforeTheNextBatchesThatWait) {
  Board board;
  FetchThreads threads(1);
  ASSERT_TRUE(threads.run(board.task("busy"), FetchClass::kNext));
  ASSERT_TRUE(board.running(1));
  for (const char* name : {"next 1", "opening 1", "next 2", "opening 2"}) {
    const FetchClass fetch_class = name[0] == 'o' ? FetchClass::kOpening : FetchClass::kNext;
    ASSERT_TRUE(threads.run(board.task(name), fetch_class));
  }
  board.open();
  ASSERT_TRUE(board.done(5));
  EXPECT_EQ(board.order(), std::vector<std::string>({"busy", "opening 1", "opening 2", "next 1", "next 2"}));
  EXPECT_EQ(board.peak(), 1);
}

// Fetches beyond the bound wait for a thread: no more run at once than the bound,
// and every one runs.
TEST(FetchThreadsTest, NoMoreFetchesRunAtOnceThanTheBound) {
  for (int bound : {1, 3}) {
    SCOPED_TRACE("a bound of " + std::to_string(bound));
    Board board;
    FetchThreads threads(static_cast<std::size_t>(bound));
    constexpr int kTasks = 7;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(threads.run(board.task("task " + std::to_string(i)), i % 2 ? FetchClass::kNext
                                                                            : FetchClass::kOpening));
    }
    ASSERT_TRUE(board.running(bound));
    std::this_thread::sleep_for(kSettle);  // a thread past the bound would start one more
    EXPECT_EQ(board.running_now(), bound);
    board.open();
    ASSERT_TRUE(board.done(kTasks));
    EXPECT_EQ(board.peak(), bound);
    EXPECT_EQ(board.order().size(), static_cast<std::size_t>(kTasks));
  }
}

}  // namespace
}  // namespace vandrel::store
