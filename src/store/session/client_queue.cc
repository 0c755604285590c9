/*
 * Matches idle clients with waiting threads under one mutex. A take is served at once from the
 * idle clients or `open`, or it puts a waiter in line and sleeps until give_back(), through
 * hand_out_idle() and hand(), writes a client into it. Two counts decide how much bulk work may
 * hold, so a client must come back with the same `bulk` flag it was taken with.
 */
#include "store/session/client_queue.h"

#include <algorithm>

namespace vandrel::store {

ClientQueue::ClientQueue(int bulk_limit) : bulk_limit_(std::max(1, bulk_limit)) {}

mongoc_client_t* ClientQueue::take_idle(mongoc_client_t* wanted) {
  if (idle_.empty()) return nullptr;
  if (!wanted) {
    mongoc_client_t* client = idle_.front();
    idle_.pop_front();
    return client;
  }
  const auto found = std::find(idle_.begin(), idle_.end(), wanted);
  if (found == idle_.end()) return nullptr;
  idle_.erase(found);
  return wanted;
}

mongoc_client_t* ClientQueue::take(mongoc_client_t* wanted, bool bulk, const std::function<mongoc_client_t*()>& open,
                                   std::optional<Clock::time_point> until, const std::function<bool()>& keep_waiting,
                                   Clock::duration* waited) {
  if (waited) *waited = Clock::duration::zero();
  MutexLock lock(mutex_);
  if (closed_) return nullptr;
  // Counted before a client is found, so other work shrinks the bulk share while it still waits:
  // with a limit of 4 and two such takes, bulk work may hold 2.
  other_ += bulk ? 0 : 1;
  if (may_take(bulk)) {
    // An idle client is there only while those waiting cannot take it, so taking it
    // overtakes no one. Nothing idle and nothing wanted: the pool may open one.
    mongoc_client_t* client = take_idle(wanted);
    // Runs with the mutex held, so other takes and returns stand still until it ends.
    if (!client && !wanted && open) client = open();
    if (client) {
      bulk_out_ += bulk ? 1 : 0;
      return client;
    }
  }

  Waiter waiter{.wanted = wanted, .bulk = bulk, .given = nullptr, .handed = {}};
  const auto place = waiters_.insert(waiters_.end(), &waiter);
  const auto began = Clock::now();
  const auto end_wait = [&](mongoc_client_t* client) {
    if (waited) *waited = Clock::now() - began;
    return client;
  };
  for (;;) {
    if (waiter.given) return end_wait(waiter.given);  // hand() took it out of the line
    const auto now = Clock::now();
    if (closed_ || (until && now >= *until)) break;
    lock.unlock();
    const bool go_on = keep_waiting();
    lock.lock();
    // A client may have been handed over while the mutex was free. This check must precede
    // `go_on`: leaving now would lose that client and erase `place` a second time.
    if (waiter.given) return end_wait(waiter.given);
    if (!go_on) break;
    auto wake = now + kRecheck;
    if (until) wake = std::min(wake, *until);
    lock.wait_until(waiter.handed, wake);
  }
  waiters_.erase(place);
  if (!bulk) {
    // Bulk work's share grows back: a waiter of it may take an idle client now.
    --other_;
    hand_out_idle();
  }
  return end_wait(nullptr);
}

void ClientQueue::give_back(mongoc_client_t* client, bool bulk) {
  MutexLock lock(mutex_);
  bulk_out_ -= bulk ? 1 : 0;
  // A client first given back without a take (one opened before) counts nothing.
  if (!bulk && other_ > 0) --other_;
  idle_.push_back(client);
  hand_out_idle();
}

// The caller has already taken the waiter out of the line. The mutex must stay held through the
// notify, since the waiter lives on a stack that unwinds once its thread sees `given`.
void ClientQueue::hand(Waiter& waiter, mongoc_client_t* client) {
  bulk_out_ += waiter.bulk ? 1 : 0;
  waiter.given = client;
  waiter.handed.notify_one();
}

void ClientQueue::hand_out_idle() {
  for (auto next = waiters_.begin(); next != waiters_.end() && !idle_.empty();) {
    Waiter& waiter = **next;
    if (!waiter.wanted || !may_take(waiter.bulk)) {
      ++next;
      continue;
    }
    mongoc_client_t* client = take_idle(waiter.wanted);
    if (!client) {
      ++next;
      continue;
    }
    next = waiters_.erase(next);
    hand(waiter, client);
  }
  // may_take() is asked again for each waiter because every hand to bulk work uses up some of the
  // share.
  for (const bool bulk : {false, true}) {
    for (auto next = waiters_.begin(); next != waiters_.end() && !idle_.empty();) {
      Waiter& waiter = **next;
      if (waiter.wanted || waiter.bulk != bulk || !may_take(waiter.bulk)) {
        ++next;
        continue;
      }
      next = waiters_.erase(next);
      hand(waiter, take_idle(nullptr));
    }
  }
}

std::vector<mongoc_client_t*> ClientQueue::close() {
  MutexLock lock(mutex_);
  closed_ = true;
  // The waiters stay in the list; each wakes, sees `closed_` and erases itself.
  for (Waiter* waiter : waiters_) waiter->handed.notify_one();
  std::vector<mongoc_client_t*> idle(idle_.begin(), idle_.end());
  idle_.clear();
  return idle;
}

}  // namespace vandrel::store
