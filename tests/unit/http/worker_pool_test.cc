#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace vandrel::http {
namespace {

using namespace std::chrono_literals;

// Deliveries' reads beyond their lane's bound wait for one of its workers, while
// a request still gets one of its own; every task runs in the end.
TEST(WorkerPoolTest, DeliveriesWaitingForTheDatabaseLeaveWorkersToRequests) {
  constexpr int kDeliveries = static_cast<int>(WorkerPool::kMaxDeliveryWorkers) + 8;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int running = 0;
  int most = 0;
  int done = 0;
  for (int i = 0; i < kDeliveries; ++i) {
    WorkerPool::shared().run(
        [&] {
          std::unique_lock lock(mutex);
          most = std::max(most, ++running);
          changed.notify_all();
          changed.wait(lock, [&] { return released; });
          --running;
          ++done;
          changed.notify_all();
        },
        WorkerPool::Lane::kDelivery);
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return running == int{WorkerPool::kMaxDeliveryWorkers}; }));
  }

  std::promise<void> answered;
  WorkerPool::shared().run([&] { answered.set_value(); });
  EXPECT_EQ(answered.get_future().wait_for(10s), std::future_status::ready) << "the request found no worker";

  std::unique_lock lock(mutex);
  released = true;
  changed.notify_all();
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return done == kDeliveries; }));
  EXPECT_EQ(most, int{WorkerPool::kMaxDeliveryWorkers});
}

}  // namespace
}  // namespace vandrel::http
