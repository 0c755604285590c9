#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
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

}  // namespace
}  // namespace vandrel::http
