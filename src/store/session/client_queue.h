// The session's idle clients, and the operations waiting for one, served in the
// order they came.
//
// Every client taken from the driver's pool comes back here, not into the pool
// (session.h says why). A client given back goes at once to the operation that has
// waited longest for it: first to one that waits for this very client (a cursor's
// next command, which can use no other), else to the oldest of those that take any.
// A waiting thread sleeps until a client is handed to it, so a busy pool costs no
// CPU and no waiter is overtaken by one that came later, which under load keeps the
// longest wait close to the average instead of leaving some requests to wait out
// their whole operation timeout.
//
// Bulk work (the commands of a download of more than one batch) may hold only part
// of the clients at once. A command of a large file can take the database seconds
// under load, and a few hundred slow downloads would otherwise hold every client
// and leave a ping, a revalidation or a small file to wait behind them; with the
// limit, the rest of the pool is always theirs, and the database gets a few large
// reads at a time, each of which then ends sooner.
//
// Other work goes first at the database too: each operation of it that holds or
// waits for a client takes one from bulk work's share, down to one, and a client
// given back goes to a waiter of other work before one of bulk work. So files
// opened at once (their record finds, their first chunks) do not wait behind the
// large reads of the downloads already under way, which still go on, one at least.
#pragma once

#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <vector>

#include "common/mutex.h"

namespace vandrel::store {

class ClientQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `bulk_limit` clients (1 at least) are out for bulk work at once.
  explicit ClientQueue(int bulk_limit);
  ClientQueue(const ClientQueue&) = delete;
  ClientQueue& operator=(const ClientQueue&) = delete;

  // Takes the client `wanted`, or any client when it is null, for bulk work or
  // not: from the idle ones (for any, the one idle longest, which spreads the
  // cursors, each bound to its client, over all the clients), else for any from
  // `open` (the driver's pool while it may open more), else by waiting in line;
  // bulk work also waits while the bulk limit is reached. The wait ends without a
  // client at `until`, when `keep_waiting` (asked at least every `kRecheck`) says
  // no, or when the queue is closed; null then. `waited`, when given, receives how
  // long the take waited in line (zero when it did not have to).
  mongoc_client_t* take(mongoc_client_t* wanted, bool bulk, const std::function<mongoc_client_t*()>& open,
                        std::optional<Clock::time_point> until, const std::function<bool()>& keep_waiting,
                        Clock::duration* waited = nullptr) EXCLUDES(mutex_);

  // Takes back `client`, taken for bulk work or not, and hands the idle clients
  // to the waiters next in line that may take them.
  void give_back(mongoc_client_t* client, bool bulk) EXCLUDES(mutex_);

  // Ends every wait, makes every later take fail, and returns the idle clients.
  std::vector<mongoc_client_t*> close() EXCLUDES(mutex_);

  // How often a waiting thread asks whether it should go on waiting: a request
  // whose HTTP client has gone away stops waiting within this time.
  static constexpr auto kRecheck = std::chrono::milliseconds(50);

 private:
  // A thread waiting in line; it lives on that thread's stack while it waits, and
  // `given` is written under the queue's mutex.
  struct Waiter {
    mongoc_client_t* wanted;
    bool bulk;
    mongoc_client_t* given = nullptr;
    std::condition_variable handed;
  };

  bool may_take(bool bulk) const REQUIRES(mutex_) { return !bulk || bulk_out_ < bulk_share(); }
  // How many clients bulk work may hold now (above).
  int bulk_share() const REQUIRES(mutex_) { return std::max(1, bulk_limit_ - other_); }
  // Takes `wanted` (any when null) from the idle clients; null when not there.
  mongoc_client_t* take_idle(mongoc_client_t* wanted) REQUIRES(mutex_);
  // Gives `client` to `waiter`, whose wait then ends.
  void hand(Waiter& waiter, mongoc_client_t* client) REQUIRES(mutex_);
  // Hands idle clients to the waiters that may take them: each to its own waiter
  // first, then the rest to the oldest waiters for any client, those of other work
  // before those of bulk work.
  void hand_out_idle() REQUIRES(mutex_);

  const int bulk_limit_;
  Mutex mutex_;
  int bulk_out_ GUARDED_BY(mutex_) = 0;
  int other_ GUARDED_BY(mutex_) = 0;  // takes of other work that hold or wait for a client
  std::deque<mongoc_client_t*> idle_ GUARDED_BY(mutex_);  // given back longest ago first
  std::list<Waiter*> waiters_ GUARDED_BY(mutex_);         // in the order they came
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace vandrel::store
