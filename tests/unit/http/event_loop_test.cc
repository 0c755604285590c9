// The loop's record of sockets: deadlines come soonest first and never early,
// readiness is reported on the loop's thread, a socket that left hears nothing
// more, and tasks posted from any thread run on the loop in their order, waking it
// when it sleeps.
#include "http/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace vandrel::http {
namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

struct Heard {
  int number;
  bool deadline;  // else readiness to read
  bool on_loop;
  Clock::time_point at;
};

struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Heard> heard;  // as it came
  void add(Heard heard_now) {
    std::lock_guard lock(mutex);
    heard.push_back(heard_now);
    changed.notify_all();
  }
};

class Recorder final : public EventLoop::Socket {
 public:
  Recorder(EventLoop& loop, Record& record, int number) : loop_(loop), record_(record), number_(number) {}
  void ready(std::uint32_t events) override {
    if ((events & EPOLLIN) != 0) record_.add({number_, false, loop_.on_loop_thread(), Clock::now()});
  }
  void deadline_came() override { record_.add({number_, true, loop_.on_loop_thread(), Clock::now()}); }

 private:
  EventLoop& loop_;
  Record& record_;
  int number_;
};

// Runs `step` on the loop and waits until it has run.
void on_loop(EventLoop& loop, const std::function<void()>& step) {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  loop.post([&] {
    step();
    std::lock_guard lock(mutex);
    done = true;
    done_changed.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done_changed.wait_for(lock, 10s, [&] { return done; }));
}

TEST(EventLoopTest, DeadlinesComeSoonestFirstNeverEarlyAndEachOnce) {
  static EventLoop& loop = *new EventLoop;  // loops live as long as the process
  Record record;
  constexpr int kSockets = 200;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> spread(0, 150);
  std::vector<int> fds;
  std::vector<EventLoop::Id> ids(kSockets);
  std::vector<Clock::time_point> deadlines(kSockets);
  for (int i = 0; i < kSockets; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    fds.insert(fds.end(), {pair[0], pair[1]});
  }
  const Clock::time_point start = Clock::now() + 100ms;
  // Deadlines over 300 ms, ties among them, set in no order; a third of them set
  // twice (later, or earlier), and a tenth taken back, so that records move from
  // anywhere in the loop's order.
  on_loop(loop, [&] {
    for (int i = 0; i < kSockets; ++i) {
      ids[i] = loop.add(fds[2 * i], std::make_shared<Recorder>(loop, record, i));
      ASSERT_NE(ids[i], 0U);
      deadlines[i] = start + std::chrono::milliseconds(spread(random) * 2);
      loop.set_deadline(ids[i], deadlines[i] + (i % 3 == 1 ? -50ms : i % 3 == 2 ? 50ms : 0ms));
    }
    for (int i = 0; i < kSockets; ++i) {
      if (i % 10 == 9) deadlines[i] = Clock::time_point::max();
      if (i % 3 != 0 || i % 10 == 9) loop.set_deadline(ids[i], deadlines[i]);
    }
  });

  std::unique_lock lock(record.mutex);
  const std::size_t timed = kSockets - kSockets / 10;
  ASSERT_TRUE(record.changed.wait_for(lock, 10s, [&] {
    return std::count_if(record.heard.begin(), record.heard.end(), [](const Heard& h) { return h.deadline; }) ==
           static_cast<long>(timed);
  }));
  std::vector<Clock::time_point> order;
  for (const Heard& heard : record.heard) {
    if (!heard.deadline) continue;
    EXPECT_TRUE(heard.on_loop);
    EXPECT_NE(heard.number % 10, 9) << "a deadline taken back came";
    EXPECT_GE(heard.at, deadlines[heard.number]) << "deadline " << heard.number << " came early";
    order.push_back(deadlines[heard.number]);
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  lock.unlock();
  std::this_thread::sleep_for(100ms);
  lock.lock();
  EXPECT_EQ(std::count_if(record.heard.begin(), record.heard.end(), [](const Heard& h) { return h.deadline; }),
            static_cast<long>(timed))
      << "a deadline came twice";
  lock.unlock();
  on_loop(loop, [&] {
    for (EventLoop::Id id : ids) loop.remove(id);
  });
  for (int fd : fds) ::close(fd);
}

// Bytes that arrive are reported, on the loop's thread; a socket that left the
// loop hears nothing of the bytes that come after.
TEST(EventLoopTest, ReadinessIsReportedOnTheLoopUntilTheSocketLeaves) {
  static EventLoop& loop = *new EventLoop;
  Record record;
  int stays[2], leaves[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, stays), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, leaves), 0);
  EventLoop::Id staying = 0, leaving = 0;
  on_loop(loop, [&] {
    staying = loop.add(stays[0], std::make_shared<Recorder>(loop, record, 1));
    leaving = loop.add(leaves[0], std::make_shared<Recorder>(loop, record, 2));
  });
  ASSERT_EQ(::write(leaves[1], "x", 1), 1);
  {
    std::unique_lock lock(record.mutex);
    ASSERT_TRUE(record.changed.wait_for(lock, 10s, [&] { return record.heard.size() == 1; }));
    EXPECT_EQ(record.heard[0].number, 2);
    EXPECT_TRUE(record.heard[0].on_loop);
  }
  on_loop(loop, [&] { loop.remove(leaving); });
  ASSERT_EQ(::write(leaves[1], "y", 1), 1);
  ASSERT_EQ(::write(stays[1], "z", 1), 1);
  {
    std::unique_lock lock(record.mutex);
    ASSERT_TRUE(record.changed.wait_for(lock, 10s, [&] { return record.heard.size() >= 2; }));
    EXPECT_EQ(record.heard[1].number, 1);
  }
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.heard.size(), 2U) << "a socket that left heard of bytes";
  }
  on_loop(loop, [&] { loop.remove(staying); });
  for (int fd : {stays[0], stays[1], leaves[0], leaves[1]}) ::close(fd);
}

// Tasks posted from many threads at once all run, on the loop's thread, each
// thread's in the order it posted them.
TEST(EventLoopTest, PostedTasksRunOnTheLoopInTheirOrder) {
  static EventLoop& loop = *new EventLoop;
  constexpr int kThreads = 8;
  constexpr int kTasks = 2000;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<int>> ran(kThreads);  // touched on the loop only
  int done = 0;
  bool off_loop = false;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        loop.post([&, t, i] {
          if (!loop.on_loop_thread()) off_loop = true;
          ran[t].push_back(i);
          if (i + 1 == kTasks) {
            std::lock_guard lock(mutex);
            ++done;
            changed.notify_all();
          }
        });
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return done == kThreads; }));
  lock.unlock();
  on_loop(loop, [&] {
    EXPECT_FALSE(off_loop);
    for (const std::vector<int>& order : ran) {
      ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
  });
}

// A task posted while the loop sleeps (or is about to) wakes it: round trips from
// another thread, each posted once the one before has run, end long before the
// loop's longest sleep (a second) would have ended even a few of them.
TEST(EventLoopTest, ATaskPostedToASleepingLoopWakesIt) {
  static EventLoop& loop = *new EventLoop;
  constexpr int kRoundTrips = 60;
  std::mutex mutex;
  std::condition_variable changed;
  int ran = 0;
  const auto started = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    loop.post([&] {
      std::lock_guard lock(mutex);
      ++ran;
      changed.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return ran == i + 1; })) << "round trip " << i;
  }
  EXPECT_LT(Clock::now() - started, 20s) << "posted tasks waited for the loop's own wake-up";
}

}  // namespace
}  // namespace vandrel::http
