// A task is queued under the lock before a worker is woken or made, and a worker
// takes tasks until the queue is empty, so no task waits while a worker is free.
#include "http/worker_pool.h"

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

void WorkerPool::run(std::function<void()> task) {
  MutexLock lock(mutex_);
  tasks_.push_back(std::move(task));
  if (free_ >= tasks_.size()) {
    // Woken after the lock is let go, the worker does not wait for it at once.
    lock.unlock();
    posted_.notify_one();
    return;
  }
  if (workers_ >= kMaxWorkers) return;
  ++workers_;
  try {
    std::thread([this] { work(); }).detach();
    return;
  } catch (const std::system_error& failure) {
    --workers_;
    server_log("http: new thread: " + errno_text(failure.code().value()) + "; the request waits for a busy one");
    if (workers_ > 0) return;
  }
  // No worker at all: the caller answers the request itself.
  std::function<void()> inline_task = std::move(tasks_.back());
  tasks_.pop_back();
  lock.unlock();
  inline_task();
}

void WorkerPool::work() {
  MutexLock lock(mutex_);
  for (;;) {
    while (tasks_.empty()) {
      ++free_;
      const bool posted = lock.wait_until(posted_, std::chrono::steady_clock::now() + kIdleLifetime);
      --free_;
      if (!posted && tasks_.empty()) {
        --workers_;
        return;
      }
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes before the next wait
    lock.lock();
  }
}

}  // namespace vandrel::http
