// A task is queued under the lock before a worker is woken or made, and a worker
// takes tasks until none is left that it may take, so no task waits while a worker
// is free to run it.
#include "http/worker_pool.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

#include "http/net_text.h"
#include "http/server_log.h"

namespace vandrel::http {

WorkerPool& WorkerPool::shared() {
  // Never destroyed: workers may still run while the process ends.
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

void WorkerPool::run(std::function<void()> task, Lane lane) {
  MutexLock lock(mutex_);
  queue(lane).push_back({std::move(task), next_order_++});
  const Dispatch dispatched = dispatch();
  lock.unlock();
  follow(dispatched);
}

WorkerPool::Dispatch WorkerPool::dispatch() {
  if (free_ >= ready_tasks()) return Dispatch::kWake;
  if (workers_ >= kMaxWorkers) return Dispatch::kStarted;  // busy workers take the rest in turn
  ++workers_;
  try {
    std::thread([this] { work(); }).detach();
    return Dispatch::kStarted;
  } catch (const std::system_error& failure) {
    --workers_;
    server_log("http: new thread: " + errno_text(failure.code().value()) + "; the request waits for a busy one");
    return Dispatch::kNoThread;
  }
}

void WorkerPool::follow(Dispatch dispatched) {
  // Woken after the lock is let go, the worker does not wait for it at once.
  if (dispatched == Dispatch::kWake) posted_.notify_one();
  if (dispatched == Dispatch::kNoThread) run_here();
}

void WorkerPool::run_here() {
  MutexLock lock(mutex_);
  std::optional<Lane> lane;
  while (workers_ == 0 && (lane = next_lane())) {
    std::function<void()> task = std::move(queue(*lane).front().task);
    queue(*lane).pop_front();
    ++running(*lane);
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    --running(*lane);
  }
}

std::size_t WorkerPool::room(Lane lane) const {
  if (lane == Lane::kRequest) return kMaxWorkers;
  const std::size_t bulk = running(Lane::kBulkRequest) + running(Lane::kDelivery);
  const std::size_t bulk_room = kMaxBulkWorkers - std::min(bulk, kMaxBulkWorkers);
  if (lane == Lane::kBulkRequest) return bulk_room;
  return std::min(bulk_room, kMaxDeliveryWorkers - std::min(running(Lane::kDelivery), kMaxDeliveryWorkers));
}

std::optional<WorkerPool::Lane> WorkerPool::next_lane() const {
  std::optional<Lane> next;
  for (const Lane lane : {Lane::kRequest, Lane::kBulkRequest, Lane::kDelivery}) {
    if (queue(lane).empty() || room(lane) == 0) continue;
    if (!next || queue(lane).front().order < queue(*next).front().order) next = lane;
  }
  return next;
}

std::size_t WorkerPool::ready_tasks() const {
  const std::size_t deliveries = std::min(queue(Lane::kDelivery).size(), room(Lane::kDelivery));
  return queue(Lane::kRequest).size() +
         std::min(queue(Lane::kBulkRequest).size() + deliveries, room(Lane::kBulkRequest));
}

void WorkerPool::work() {
  MutexLock lock(mutex_);
  for (;;) {
    std::optional<Lane> lane;
    while (!(lane = next_lane())) {
      ++free_;
      const bool posted = lock.wait_until(posted_, std::chrono::steady_clock::now() + kIdleLifetime);
      --free_;
      if (!posted && !next_lane()) {
        --workers_;
        return;
      }
    }
    std::function<void()> task = std::move(queue(*lane).front().task);
    queue(*lane).pop_front();
    ++running(*lane);
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes before the next wait
    lock.lock();
    // A task that waited for this one's room in its lane is taken next, by this worker.
    --running(*lane);
  }
}

}  // namespace vandrel::http
