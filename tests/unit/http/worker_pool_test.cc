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
