#include "http/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace vandrel::http {
namespace {

using namespace std::chrono_literals;
using Lane = WorkerPool::Lane;

struct BoundCase {
  const char* name;
  std::vector<Lane> lanes;  // of the tasks that wait for the database, in the order they come
  std::size_t most_at_once;
  std::size_t most_deliveries_at_once;
};

void PrintTo(const BoundCase& bound, std::ostream* out) { *out << bound.name; }

class WorkerPoolBoundTest : public testing::TestWithParam<BoundCase> {};

// Bulk work beyond its lanes' bounds waits for one of their workers, while a
// brief request still gets a worker of its own; every task runs in the end.
TEST_P(WorkerPoolBoundTest, BulkWorkWaitingForTheDatabaseLeavesWorkersToBriefRequests) {
  const BoundCase& bound = GetParam();
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::size_t running = 0, most = 0, delivering = 0, most_delivering = 0, done = 0;
  for (const Lane lane : bound.lanes) {
    const bool delivery = lane == Lane::kDelivery;
    WorkerPool::shared().run(
        [&, delivery] {
          std::unique_lock lock(mutex);
          most = std::max(most, ++running);
          if (delivery) most_delivering = std::max(most_delivering, ++delivering);
          changed.notify_all();
          changed.wait(lock, [&] { return released; });
          --running;
          if (delivery) --delivering;
          ++done;
          changed.notify_all();
        },
        lane);
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return running == bound.most_at_once; }));
  }

  std::promise<void> answered;
  WorkerPool::shared().run([&] { answered.set_value(); });
  EXPECT_EQ(answered.get_future().wait_for(10s), std::future_status::ready) << "the brief request found no worker";

  std::unique_lock lock(mutex);
  released = true;
  changed.notify_all();
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return done == bound.lanes.size(); }));
  EXPECT_EQ(most, bound.most_at_once);
  EXPECT_EQ(most_delivering, bound.most_deliveries_at_once);
}

std::vector<Lane> tasks(std::size_t count, Lane lane, std::vector<Lane> before = {}) {
  before.insert(before.end(), count, lane);
  return before;
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, WorkerPoolBoundTest,
    testing::Values(
        BoundCase{"Deliveries", tasks(WorkerPool::kMaxDeliveryWorkers + 8, Lane::kDelivery),
                  WorkerPool::kMaxDeliveryWorkers, WorkerPool::kMaxDeliveryWorkers},
        BoundCase{"BulkRequests", tasks(WorkerPool::kMaxBulkWorkers + 8, Lane::kBulkRequest),
                  WorkerPool::kMaxBulkWorkers, 0},
        // Deliveries first take their own bound, and bulk requests the rest of theirs.
        BoundCase{"DeliveriesThenBulkRequests",
                  tasks(WorkerPool::kMaxBulkWorkers, Lane::kBulkRequest,
                        tasks(WorkerPool::kMaxBulkWorkers, Lane::kDelivery)),
                  WorkerPool::kMaxBulkWorkers, WorkerPool::kMaxDeliveryWorkers}),
    [](const testing::TestParamInfo<BoundCase>& info) { return info.param.name; });

// A seat that lets its thread leave as long as `allowed` says, and counts.
class CountingSeat final : public WorkerPool::Seat {
 public:
  explicit CountingSeat(bool allowed) : allowed_(allowed) {}
  bool leave() override {
    if (allowed_) ++left;
    return allowed_;
  }
  void back() override { ++returned; }
  int left = 0;
  int returned = 0;

 private:
  bool allowed_;
};

// Runs `body` on a thread of its own that has `seat`.
void on_seated_thread(CountingSeat& seat, const std::function<void()>& body) {
  std::thread([&] {
    WorkerPool::sit(&seat);
    body();
    WorkerPool::sit(nullptr);
  }).join();
}

// A seated thread keeps the first task it hands on and runs it when asked, on
// itself; a second one, one handed on from the kept task, and any when its seat
// refuses, go to workers.
TEST(WorkerPoolKeepTest, ASeatedThreadKeepsOneTaskAndRunsItItself) {
  CountingSeat seat(true);
  on_seated_thread(seat, [&] {
    const std::thread::id self = std::this_thread::get_id();
    std::promise<std::thread::id> kept, second, from_kept;
    WorkerPool::shared().run([&] {
      kept.set_value(std::this_thread::get_id());
      WorkerPool::shared().run([&] { from_kept.set_value(std::this_thread::get_id()); });
    });
    WorkerPool::shared().run([&] { second.set_value(std::this_thread::get_id()); });
    auto second_ran = second.get_future();
    ASSERT_EQ(second_ran.wait_for(10s), std::future_status::ready);
    EXPECT_NE(second_ran.get(), self);
    auto kept_ran = kept.get_future();
    EXPECT_EQ(kept_ran.wait_for(0s), std::future_status::timeout) << "the kept task ran before it was asked to";
    EXPECT_EQ(seat.left, 1);
    WorkerPool::shared().run_kept();
    ASSERT_EQ(kept_ran.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(kept_ran.get(), self);
    EXPECT_EQ(seat.returned, 1);
    auto from_kept_ran = from_kept.get_future();
    ASSERT_EQ(from_kept_ran.wait_for(10s), std::future_status::ready);
    EXPECT_NE(from_kept_ran.get(), self);
    EXPECT_EQ(seat.left, 1) << "a task handed on from the kept one was kept too";
  });

  CountingSeat refusing(false);
  on_seated_thread(refusing, [&] {
    std::promise<std::thread::id> ran;
    WorkerPool::shared().run([&] { ran.set_value(std::this_thread::get_id()); });
    auto ran_on = ran.get_future();
    ASSERT_EQ(ran_on.wait_for(10s), std::future_status::ready);
    EXPECT_NE(ran_on.get(), std::this_thread::get_id());
    WorkerPool::shared().run_kept();  // nothing kept: returns at once
    EXPECT_EQ(refusing.returned, 0);
  });
}

// A kept task counts in its lane's bound like a worker's: while it runs, one
// delivery fewer runs on the workers.
TEST(WorkerPoolKeepTest, AKeptTaskTakesItsPlaceInItsLane) {
  CountingSeat seat(true);
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::size_t running = 0, most_while_kept = 0, done = 0;
  bool kept_running = false;
  const std::size_t deliveries = WorkerPool::kMaxDeliveryWorkers;
  on_seated_thread(seat, [&] {
    WorkerPool::shared().run(
        [&] {
          std::unique_lock lock(mutex);
          kept_running = true;
          lock.unlock();
          for (std::size_t i = 0; i < deliveries; ++i) {
            WorkerPool::shared().run(
                [&] {
                  std::unique_lock inner(mutex);
                  ++running;
                  if (kept_running) most_while_kept = std::max(most_while_kept, running);
                  changed.notify_all();
                  changed.wait(inner, [&] { return released; });
                  --running;
                  ++done;
                  changed.notify_all();
                },
                Lane::kDelivery);
          }
          lock.lock();
          EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return running == deliveries - 1; }));
          // The last delivery waits for the kept task's place.
          EXPECT_FALSE(changed.wait_for(lock, 300ms, [&] { return running == deliveries; }));
          kept_running = false;
        },
        Lane::kDelivery);
    WorkerPool::shared().run_kept();
  });
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return running == deliveries; })) << "the last delivery never ran";
  released = true;
  changed.notify_all();
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return done == deliveries; }));
  EXPECT_EQ(most_while_kept, deliveries - 1);
}

// Runs more than a lane's bound of tasks, and one handed on from the first, where
// no thread can be made; ends the process with 0 when every task ran on the
// calling thread in the order it came.
[[noreturn]] void run_tasks_where_no_thread_can_be_made() {
  // A thread's stack larger than the machine's memory: no thread can be made.
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  pthread_attr_setstacksize(&huge, std::size_t{1} << 44);
  pthread_setattr_default_np(&huge);
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::size_t> order, expected;
  bool elsewhere = false;
  const std::size_t count = WorkerPool::kMaxBulkWorkers + 10;
  for (std::size_t i = 0; i < count; ++i) {
    WorkerPool::shared().run(
        [&, i] {
          order.push_back(i);
          elsewhere = elsewhere || std::this_thread::get_id() != self;
          if (i == 0) WorkerPool::shared().run([&] { order.push_back(count); });
        },
        i % 2 == 0 ? Lane::kDelivery : Lane::kBulkRequest);
    expected.push_back(i);
    if (i == 0) expected.push_back(count);
  }
  std::exit(order == expected && !elsewhere ? 0 : 1);
}

// With no thread to be made and no worker at all, the calling thread runs the
// tasks itself, in turn, each in its lane's count (so the lanes' bounds let the
// later ones run), and says that it found no thread.
TEST(WorkerPoolNoThreadTest, TheCallerRunsTheTasksInTurnWhenNoThreadCanBeMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process of its own, whose pool has no worker yet
  EXPECT_EXIT(run_tasks_where_no_thread_can_be_made(), testing::ExitedWithCode(0),
              "http: new thread: .*; the request waits for a busy one");
}

}  // namespace
}  // namespace vandrel::http
