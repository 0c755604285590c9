// The loop's record of waits: waits end at their deadlines, soonest first, or when
// their socket is ready, each once.
#include "http/event_loop.h"

#include <gtest/gtest.h>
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

#include "http/worker_pool.h"

namespace vandrel::http {
namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

struct End {
  int number;
  bool ready;
  Clock::time_point at;
};

struct Ends {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<End> ends;  // as they came
};

class Recorder final : public EventLoop::Waiter {
 public:
  Recorder(Ends& ends, int number) : ends_(ends), number_(number) {}
  void wait_ended(bool ready) override {
    std::lock_guard lock(ends_.mutex);
    ends_.ends.push_back({number_, ready, Clock::now()});
    ends_.changed.notify_all();
  }

 private:
  Ends& ends_;
  int number_;
};

TEST(EventLoopTest, WaitsEndAtTheirDeadlinesSoonestFirstOrWhenTheirSocketIsReadyEachOnce) {
  static EventLoop loop;  // loops live as long as the process
  Ends ends;
  constexpr int kTimed = 300;
  constexpr int kSockets = 60;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> spread(0, 150);
  const Clock::time_point start = Clock::now() + 100ms;
  std::vector<Clock::time_point> deadlines;
  std::vector<int> sockets;
  // Deadlines over 300 ms, ties among them, begun in no order; among them waits for
  // sockets that become ready before their deadlines, so that their records go from
  // anywhere in the loop's order of deadlines.
  for (int i = 0; i < kTimed + kSockets; ++i) {
    const Clock::time_point deadline = start + std::chrono::milliseconds(spread(random) * 2);
    deadlines.push_back(deadline);
    int fd = -1;
    if (i % 6 == 5 && static_cast<int>(sockets.size()) < 2 * kSockets) {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
      sockets.insert(sockets.end(), {pair[0], pair[1]});
      fd = pair[0];
    }
    loop.wait(fd, std::make_shared<Recorder>(ends, i), deadline);
  }
  for (std::size_t i = 1; i < sockets.size(); i += 2) ASSERT_EQ(::write(sockets[i], "x", 1), 1);

  std::unique_lock lock(ends.mutex);
  ASSERT_TRUE(ends.changed.wait_for(lock, 10s, [&] { return ends.ends.size() == deadlines.size(); }));
  std::vector<Clock::time_point> timed_order;
  for (const End& end : ends.ends) {
    if (end.ready) {
      EXPECT_EQ(end.number % 6, 5) << "wait " << end.number << " had no socket";
      continue;
    }
    EXPECT_GE(end.at, deadlines[end.number]) << "wait " << end.number << " ended early";
    timed_order.push_back(deadlines[end.number]);
  }
  EXPECT_EQ(timed_order.size(), deadlines.size() - sockets.size() / 2);
  EXPECT_TRUE(std::is_sorted(timed_order.begin(), timed_order.end()));
  lock.unlock();
  std::this_thread::sleep_for(100ms);
  lock.lock();
  EXPECT_EQ(ends.ends.size(), deadlines.size()) << "a wait ended twice";
  for (int fd : sockets) ::close(fd);
}

// A waiter whose end hands a request on, which the loop's thread may keep: the
// request blocks (as on the database) until `released`.
class HandsOn final : public EventLoop::Waiter {
 public:
  explicit HandsOn(Ends& ends) : ends_(ends) {}
  void wait_ended(bool) override {
    const std::thread::id loop_thread = std::this_thread::get_id();
    WorkerPool::shared().run([this, loop_thread] {
      std::unique_lock lock(ends_.mutex);
      kept = std::this_thread::get_id() == loop_thread;
      running = true;
      ends_.changed.notify_all();
      ends_.changed.wait(lock, [&] { return released; });
      running = false;
      ends_.changed.notify_all();
    });
  }
  bool running = false;
  bool released = false;
  bool kept = false;

 private:
  Ends& ends_;
};

// Of two requests handed on at once, a thread of the loop keeps one, and while it
// answers it another ends the loop's waits, by deadline and by socket.
TEST(EventLoopTest, AThreadAwayOnARequestLeavesTheLoopServed) {
  static EventLoop loop;
  Ends ends;
  const auto first = std::make_shared<HandsOn>(ends);
  const auto second = std::make_shared<HandsOn>(ends);
  loop.wait(-1, first, Clock::now());
  loop.wait(-1, second, Clock::now());
  std::unique_lock lock(ends.mutex);
  ASSERT_TRUE(ends.changed.wait_for(lock, 10s, [&] { return first->running && second->running; }));
  EXPECT_EQ(first->kept + second->kept, 1);
  // Nor may the loop's other thread leave now.
  if (loop.leave()) {
    loop.back();
    ADD_FAILURE() << "every thread of the loop may be away at once";
  }
  lock.unlock();

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  loop.wait(pair[0], std::make_shared<Recorder>(ends, 1), Clock::now() + 60s);
  loop.wait(-1, std::make_shared<Recorder>(ends, 2), Clock::now() + 20ms);
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  lock.lock();
  EXPECT_TRUE(ends.changed.wait_for(lock, 10s, [&] { return ends.ends.size() == 2; }));
  EXPECT_TRUE(first->running && second->running) << "the requests ended before the waits";
  first->released = second->released = true;
  ends.changed.notify_all();
  ASSERT_TRUE(ends.changed.wait_for(lock, 10s, [&] { return !first->running && !second->running; }));
  lock.unlock();
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace vandrel::http
