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
using WorkClass = WorkerPool::WorkClass;

// Tasks that hold their worker until released, and what was seen of them.
class Gate {
 public:
  // A task of class `work_class` that counts itself running, notes its start and
  // waits for release().
  std::function<void()> task(std::size_t work_class) {
    return [this, work_class] {
      std::unique_lock lock(mutex_);
      started_.push_back(work_class);
      most_[work_class] = std::max(most_[work_class], ++running_[work_class]);
      ++all_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      --running_[work_class];
      --all_;
      ++done_;
      changed_.notify_all();
    };
  }
  bool wait_running(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return all_ == count; });
  }
  // Whether exactly `count` run for a while (no more join them).
  bool holds_at(std::size_t count) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, 200ms, [&] { return all_ != count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_done(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return done_ == count; });
  }
  std::size_t most(std::size_t work_class) {
    std::lock_guard lock(mutex_);
    return most_[work_class];
  }
  std::vector<std::size_t> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::size_t running_[WorkerPool::kMaxClasses] = {};
  std::size_t most_[WorkerPool::kMaxClasses] = {};
  std::size_t all_ = 0;
  std::size_t done_ = 0;
  std::vector<std::size_t> started_;
};

// A pool of 8 workers whose first class (priority 2, a reserve of 2) is the
// brief one; the others as each case declares them.
constexpr std::size_t kWorkers = 8;

struct BoundCase {
  const char* name;
  std::vector<WorkClass> classes;  // after the brief one
  std::vector<std::size_t> tasks;  // the classes of the tasks that hold their worker, in the order they come
  std::vector<std::size_t> most;   // the most of each class (1, 2, ...) running at once
  // Tasks that come once the first ones run (as many as `most` says of their classes).
  std::vector<std::size_t> later = {};
};

void PrintTo(const BoundCase& bound, std::ostream* out) { *out << bound.name; }

class WorkerPoolBoundTest : public testing::TestWithParam<BoundCase> {};

// Work beyond its class's bound, or beyond what the reserves above it leave,
// waits, while a brief task still finds a worker; every task runs in the end.
TEST_P(WorkerPoolBoundTest, WorkBeyondItsBoundOrTheReservesAboveItWaits) {
  const BoundCase& bound = GetParam();
  std::vector<WorkClass> classes{WorkClass{.priority = 2, .bound = kWorkers, .reserve = 2}};
  classes.insert(classes.end(), bound.classes.begin(), bound.classes.end());
  Gate gate;
  WorkerPool pool(kWorkers);
  pool.set_classes(classes);
  for (const std::size_t work_class : bound.tasks) pool.run(gate.task(work_class), work_class);
  std::size_t held = 0;
  for (const std::size_t most : bound.most) held += most;
  if (!bound.later.empty()) {
    std::size_t first = 0;
    for (std::size_t work_class = 1; work_class <= bound.most.size(); ++work_class) {
      if (std::find(bound.tasks.begin(), bound.tasks.end(), work_class) != bound.tasks.end()) {
        first += bound.most[work_class - 1];
      }
    }
    EXPECT_TRUE(gate.wait_running(first));
    for (const std::size_t work_class : bound.later) pool.run(gate.task(work_class), work_class);
  }
  EXPECT_TRUE(gate.wait_running(held));
  EXPECT_TRUE(gate.holds_at(held)) << "more ran than the bounds allow";

  std::promise<void> answered;
  pool.run([&] { answered.set_value(); }, 0);
  EXPECT_EQ(answered.get_future().wait_for(10s), std::future_status::ready) << "the brief task found no worker";

  // Before any ends: as tasks end, others of the classes that share a limit with
  // them take their places.
  for (std::size_t work_class = 1; work_class <= bound.most.size(); ++work_class) {
    EXPECT_EQ(gate.most(work_class), bound.most[work_class - 1]) << "class " << work_class;
  }
  gate.release();
  ASSERT_TRUE(gate.wait_done(bound.tasks.size() + bound.later.size()));
}

std::vector<std::size_t> tasks(std::size_t count, std::size_t work_class, std::vector<std::size_t> before = {}) {
  before.insert(before.end(), count, work_class);
  return before;
}

INSTANTIATE_TEST_SUITE_P(
    Classes, WorkerPoolBoundTest,
    testing::Values(
        // Its own bound, below what the reserve above leaves (6).
        BoundCase{"OwnBound", {WorkClass{.priority = 0, .bound = 3, .reserve = 0}}, tasks(10, 1), {3}},
        // The reserves of both classes above: 8 - 2 - 3.
        BoundCase{"ReservesAbove",
                  {WorkClass{.priority = 1, .bound = kWorkers, .reserve = 3},
                   WorkClass{.priority = 0, .bound = kWorkers, .reserve = 0}},
                  tasks(10, 2),
                  {0, 3}},
        // The middle class is held by the brief reserve alone: 8 - 2.
        BoundCase{"MiddleClass",
                  {WorkClass{.priority = 1, .bound = kWorkers, .reserve = 3},
                   WorkClass{.priority = 0, .bound = kWorkers, .reserve = 0}},
                  tasks(10, 1),
                  {6, 0}},
        // The middle class's 6 include the lower one's tasks: once the lower one
        // runs its 3, the middle one gets the other 3, none of the brief reserve.
        BoundCase{"LowerThenMiddle",
                  {WorkClass{.priority = 1, .bound = kWorkers, .reserve = 3},
                   WorkClass{.priority = 0, .bound = kWorkers, .reserve = 0}},
                  tasks(10, 2),
                  {3, 3},
                  tasks(10, 1)}),
    [](const testing::TestParamInfo<BoundCase>& info) { return info.param.name; });

// Runs `count` tasks in `pool` (of one worker) after one that holds the worker
// until all are queued; returns the classes in the order they ran.
std::vector<std::size_t> order_on_one_worker(WorkerPool& pool, const std::vector<std::size_t>& classes) {
  std::mutex mutex;
  std::vector<std::size_t> ran;
  std::promise<void> queued;
  std::shared_future<void> all_queued = queued.get_future().share();
  std::promise<void> holding;
  pool.run([&, all_queued] {
    holding.set_value();
    all_queued.wait();
  });
  holding.get_future().wait();
  std::atomic<std::size_t> done{0};
  for (const std::size_t work_class : classes) {
    pool.run(
        [&, work_class] {
          std::lock_guard lock(mutex);
          ran.push_back(work_class);
          ++done;
        },
        work_class);
  }
  queued.set_value();
  for (int i = 0; i < 1000 && done < classes.size(); ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(mutex);
  return ran;
}

// A free worker takes the task of the highest priority, and of equal ones the
// one queued first.
TEST(WorkerPoolOrderTest, HigherPriorityGoesFirstThenFirstCome) {
  WorkerPool pool(1);
  pool.set_classes({WorkClass{.priority = 0, .bound = 1, .reserve = 0}, WorkClass{.priority = 1, .bound = 1, .reserve = 0},
                    WorkClass{.priority = 1, .bound = 1, .reserve = 0}});
  // The holding task is of class 0: what follows passes over it no more than twice
  // in a row before it runs, below the starvation rule's count.
  EXPECT_EQ(order_on_one_worker(pool, {0, 2, 1, 0}), (std::vector<std::size_t>{2, 1, 0, 0}));
}

// A class passed over kMostPassedOver times in a row while it could have run goes
// next, however many tasks of higher priority wait.
TEST(WorkerPoolOrderTest, NoClassStarves) {
  WorkerPool pool(1);
  pool.set_classes({WorkClass{.priority = 0, .bound = 1, .reserve = 0}, WorkClass{.priority = 1, .bound = 1, .reserve = 0}});
  std::vector<std::size_t> classes{0, 0};
  classes.insert(classes.end(), 3 * WorkerPool::kMostPassedOver, 1);
  const std::vector<std::size_t> ran = order_on_one_worker(pool, classes);
  ASSERT_EQ(ran.size(), classes.size());
  std::vector<std::size_t> expected(WorkerPool::kMostPassedOver, 1);
  expected.push_back(0);
  expected.insert(expected.end(), WorkerPool::kMostPassedOver, 1);
  expected.push_back(0);
  expected.insert(expected.end(), WorkerPool::kMostPassedOver, 1);
  EXPECT_EQ(ran, expected);
}

// A running task goes on in another class when that one has room and nothing
// waits before it, and counts there from then on; otherwise it is told to queue.
TEST(WorkerPoolGoOnTest, ATaskGoesOnInAnotherClassOnlyWhenNothingWaitsBeforeIt) {
  WorkerPool pool(2);
  pool.set_classes({WorkClass{.priority = 1, .bound = 2, .reserve = 0}, WorkClass{.priority = 0, .bound = 1, .reserve = 0}});
  EXPECT_FALSE(pool.go_on_as(1)) << "a thread that runs no task of the pool went on";

  Gate gate;
  std::promise<bool> switched;
  std::promise<void> second_ran;
  pool.run([&] {
    switched.set_value(pool.go_on_as(1));
    // Counted in class 1 now: its bound of one keeps the next task of it waiting.
    pool.run([&] { second_ran.set_value(); }, 1);
    gate.task(0)();
  });
  EXPECT_TRUE(switched.get_future().get());
  auto second = second_ran.get_future();
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "the bound of the class it went on in was passed";
  gate.release();
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);

  // With one worker busy in class 1 and a task of class 0 queued, the class-0
  // task goes before anything that would go on in class 1 or 0.
  WorkerPool one(1);
  one.set_classes({WorkClass{.priority = 1, .bound = 1, .reserve = 0}, WorkClass{.priority = 0, .bound = 1, .reserve = 0}});
  std::promise<std::vector<bool>> answers;
  std::promise<void> queued_ran;
  one.run(
      [&] {
        one.run([&] { queued_ran.set_value(); }, 0);
        answers.set_value({one.go_on_as(1), one.go_on_as(0)});
      },
      1);
  EXPECT_EQ(answers.get_future().get(), (std::vector<bool>{false, false}));
  EXPECT_EQ(queued_ran.get_future().wait_for(10s), std::future_status::ready);
}

// Runs more than a class's bound of tasks, and one handed on from the first, where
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
  // Two classes of one priority and bounds below the count: taken in the order they came.
  WorkerPool::shared().set_classes({WorkClass{.priority = 0, .bound = WorkerPool::kMaxWorkers, .reserve = 0},
                                    WorkClass{.priority = 0, .bound = 24, .reserve = 0},
                                    WorkClass{.priority = 0, .bound = 40, .reserve = 0}});
  const std::size_t count = 40 + 10;
  for (std::size_t i = 0; i < count; ++i) {
    WorkerPool::shared().run(
        [&, i] {
          order.push_back(i);
          elsewhere = elsewhere || std::this_thread::get_id() != self;
          if (i == 0) WorkerPool::shared().run([&] { order.push_back(count); });
        },
        i % 2 == 0 ? 1 : 2);
    expected.push_back(i);
    if (i == 0) expected.push_back(count);
  }
  std::exit(order == expected && !elsewhere ? 0 : 1);
}

// With no thread to be made and no worker at all, the calling thread runs the
// tasks itself, in turn, each in its class's count (so the classes' bounds let the
// later ones run), and says that it found no thread.
TEST(WorkerPoolNoThreadTest, TheCallerRunsTheTasksInTurnWhenNoThreadCanBeMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process of its own, whose pool has no worker yet
  EXPECT_EXIT(run_tasks_where_no_thread_can_be_made(), testing::ExitedWithCode(0),
              "http: new thread: .*; the request waits for a busy one");
}

}  // namespace
}  // namespace vandrel::http
