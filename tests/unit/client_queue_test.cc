// The session's idle clients and the operations waiting for one: first come, first
// served, a client's own waiter first, other work before bulk work, bulk work within
// its share, every wait bounded.
#include "store/session/client_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vandrel::store {
namespace {

using Clock = ClientQueue::Clock;

// Stand-ins for the driver's clients: the queue only hands the pointers around.
char client_storage[6];
mongoc_client_t* client(int i) { return reinterpret_cast<mongoc_client_t*>(&client_storage[i]); }

const std::function<mongoc_client_t*()> kNoneToOpen = [] { return nullptr; };
constexpr int kBulkLimit = 2;

// Starts a thread that waits in `queue` for `wanted` (any when null) and returns
// once it stands in line: the queue asks whether to go on waiting only from there.
std::future<mongoc_client_t*> wait_in_line(ClientQueue& queue, mongoc_client_t* wanted, bool bulk = false) {
  auto in_line = std::make_shared<std::promise<void>>();
  auto standing = in_line->get_future();
  auto taken = std::async(std::launch::async, [&queue, wanted, bulk, in_line] {
    bool told = false;
    return queue.take(wanted, bulk, kNoneToOpen, Clock::now() + std::chrono::seconds(30), [&] {
      if (!std::exchange(told, true)) in_line->set_value();
      return true;
    });
  });
  standing.wait();
  return taken;
}

TEST(ClientQueue, AClientGivenBackGoesToItsOwnWaiterElseToTheOldestWaiterForAny) {
  ClientQueue queue(kBulkLimit);
  auto first_any = wait_in_line(queue, nullptr);
  auto for_two = wait_in_line(queue, client(2));
  auto second_any = wait_in_line(queue, nullptr);

  queue.give_back(client(2), false);  // its own waiter, though it came after the first
  EXPECT_EQ(for_two.get(), client(2));
  queue.give_back(client(1), false);
  EXPECT_EQ(first_any.get(), client(1));
  queue.give_back(client(3), false);
  EXPECT_EQ(second_any.get(), client(3));

  // Every client went to a waiter: none is idle.
  EXPECT_EQ(queue.take(nullptr, false, kNoneToOpen, Clock::now(), [] { return true; }), nullptr);
}

TEST(ClientQueue, ATakeTellsHowLongItWaitedInLine) {
  ClientQueue queue(kBulkLimit);
  Clock::duration waited = std::chrono::hours(1);
  queue.give_back(client(1), false);
  // A client there at once: no wait.
  EXPECT_EQ(queue.take(nullptr, false, kNoneToOpen, Clock::now() + std::chrono::seconds(30), [] { return true; },
                       &waited),
            client(1));
  EXPECT_EQ(waited, Clock::duration::zero());

  // A client given back to the one in line: its wait lasted at least until then.
  const auto began = Clock::now();
  std::promise<void> in_line;
  auto taken = std::async(std::launch::async, [&] {
    bool told = false;
    return queue.take(nullptr, false, kNoneToOpen, Clock::now() + std::chrono::seconds(30), [&] {
      if (!std::exchange(told, true)) in_line.set_value();
      return true;
    }, &waited);
  });
  in_line.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  queue.give_back(client(2), false);
  EXPECT_EQ(taken.get(), client(2));
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LE(waited, Clock::now() - began);

  // A wait that ends without a client was a wait too.
  const auto until = Clock::now() + std::chrono::milliseconds(60);
  EXPECT_EQ(queue.take(nullptr, false, kNoneToOpen, until, [] { return true; }, &waited), nullptr);
  EXPECT_GE(waited, std::chrono::milliseconds(50));
}

TEST(ClientQueue, IdleClientsAreTakenIdleLongestFirstAndOpenedOnlyWhenNoneIsIdle) {
  ClientQueue queue(kBulkLimit);
  int opened = 0;
  const std::function<mongoc_client_t*()> open = [&] { return ++opened, client(0); };
  const auto now = [] { return Clock::now(); };
  auto take = [&](mongoc_client_t* wanted) { return queue.take(wanted, false, open, now(), [] { return true; }); };

  queue.give_back(client(1), false);
  queue.give_back(client(2), false);
  queue.give_back(client(3), false);
  EXPECT_EQ(take(client(2)), client(2));
  EXPECT_EQ(take(nullptr), client(1));
  EXPECT_EQ(take(nullptr), client(3));
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(take(nullptr), client(0));
  EXPECT_EQ(opened, 1);
  // A particular client is never opened anew: it is the one holding a cursor.
  EXPECT_EQ(take(client(3)), nullptr);
  EXPECT_EQ(opened, 1);
}

TEST(ClientQueue, BulkWorkHoldsNoMoreThanItsShareAndWaitsWhileOthersAreServed) {
  ClientQueue queue(kBulkLimit);
  for (int i = 1; i <= 4; ++i) queue.give_back(client(i), false);
  auto take_now = [&](mongoc_client_t* wanted, bool bulk) {
    return queue.take(wanted, bulk, kNoneToOpen, Clock::now(), [] { return true; });
  };
  EXPECT_EQ(take_now(nullptr, true), client(1));
  EXPECT_EQ(take_now(nullptr, true), client(2));
  // The share is held: bulk work waits, even for an idle client of its own...
  auto bulk_any = wait_in_line(queue, nullptr, true);
  auto bulk_four = wait_in_line(queue, client(4), true);
  // ...while other work takes the idle clients at once.
  EXPECT_EQ(take_now(nullptr, false), client(3));

  queue.give_back(client(3), false);  // a light client back: the share is still held
  EXPECT_EQ(bulk_four.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  queue.give_back(client(1), true);  // a bulk client back: room for one, its own waiter first
  EXPECT_EQ(bulk_four.get(), client(4));
  queue.give_back(client(2), true);
  EXPECT_EQ(bulk_any.get(), client(3));
  EXPECT_EQ(take_now(nullptr, true), nullptr);  // client(4) and client(3) are out for bulk work
  EXPECT_EQ(take_now(nullptr, false), client(1));
}

// Other work goes first: each of its operations that holds or waits for a client
// takes one from bulk work's share (down to one)...
TEST(ClientQueue, OtherWorkNarrowsBulkWorksShare) {
  ClientQueue queue(3);
  for (int i = 1; i <= 5; ++i) queue.give_back(client(i), false);
  auto take_now = [&](bool bulk) { return queue.take(nullptr, bulk, kNoneToOpen, Clock::now(), [] { return true; }); };
  EXPECT_EQ(take_now(false), client(1));
  EXPECT_EQ(take_now(false), client(2));
  EXPECT_EQ(take_now(true), client(3));  // a share of 3 - 2
  auto bulk_waiting = wait_in_line(queue, nullptr, true);
  queue.give_back(client(1), false);  // a share of 2 now: the waiter takes an idle client
  EXPECT_EQ(bulk_waiting.get(), client(4));
  EXPECT_EQ(take_now(true), nullptr);  // 2 out, and client(2) still out for other work

  // With the other work's client back, the share is the whole 3 again.
  queue.give_back(client(2), false);
  EXPECT_EQ(take_now(true), client(5));
  EXPECT_EQ(take_now(true), nullptr);
}

// ...and a client given back goes to its waiters before bulk work's.
TEST(ClientQueue, AClientGivenBackGoesToOtherWorkBeforeBulkWorkThatCameFirst) {
  ClientQueue queue(3);
  for (int i = 1; i <= 2; ++i) queue.give_back(client(i), false);
  auto take_now = [&](bool bulk) { return queue.take(nullptr, bulk, kNoneToOpen, Clock::now(), [] { return true; }); };
  EXPECT_EQ(take_now(false), client(1));
  EXPECT_EQ(take_now(false), client(2));
  auto bulk_first = wait_in_line(queue, nullptr, true);  // within its share of one: it waits for a client alone
  auto other_later = wait_in_line(queue, nullptr, false);
  queue.give_back(client(1), false);
  EXPECT_EQ(other_later.get(), client(1));
  EXPECT_EQ(bulk_first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  queue.give_back(client(2), false);
  EXPECT_EQ(bulk_first.get(), client(2));
}

TEST(ClientQueue, AWaitEndsWithoutAClientAtItsDeadlineWhenToldToOrWhenTheQueueCloses) {
  ClientQueue queue(kBulkLimit);
  const auto started = Clock::now();
  EXPECT_EQ(queue.take(nullptr, false, kNoneToOpen, started + std::chrono::milliseconds(20), [] { return true; }), nullptr);
  EXPECT_GE(Clock::now(), started + std::chrono::milliseconds(20));

  int asked = 0;
  EXPECT_EQ(queue.take(nullptr, false, kNoneToOpen, std::nullopt, [&] { return ++asked < 3; }), nullptr);
  EXPECT_EQ(asked, 3);

  queue.give_back(client(1), false);
  auto waiting = wait_in_line(queue, client(2));
  EXPECT_EQ(queue.close(), std::vector<mongoc_client_t*>{client(1)});
  EXPECT_EQ(waiting.get(), nullptr);
  queue.give_back(client(2), false);  // came back after the close: idle, but no longer handed out
  EXPECT_EQ(queue.take(client(2), false, kNoneToOpen, std::nullopt, [] { return true; }), nullptr);
  EXPECT_EQ(queue.close(), std::vector<mongoc_client_t*>{client(2)});
}

}  // namespace
}  // namespace vandrel::store
