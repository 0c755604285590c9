// src/observe: what an operator sees of the running server beyond its answers. It
// may include src/common, src/http (its log) and src/store/session.
//
// DatabaseWatch: the log lines of the database going away and coming back, on
// standard error through the HTTP server's log (http/server_log.h):
//
//   database: no server answers: <the driver's reason, password masked>
//   database: no server has answered for 3.2s: requests that need it fail at once until one does
//   database: answering again after 12.3s since its last answer
//
// The middle line comes with the first operation of the outage that failed at once
// (the session's grace had passed), with the time since the last answer then.
//
// The time is counted from the last answer the database gave before the outage (to
// a monitor's check or to a command) to the check that found it back: the outage
// lay within it, so it is an upper bound of the outage's length, never less (the
// loss itself is noticed only at a check after the last answer).
//
// One of each per outage, and at most kLostLinesPerMinute outages a minute: an outage
// whose lost line is held back has its back line held back too, and the next line
// written says how many outages went unlogged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/rate_limit.h"
#include "store/session/database_events.h"

namespace vandrel::observe {

class DatabaseWatch : public store::DatabaseEvents {
 public:
  using Clock = RateLimit::Clock;
  using Now = std::function<Clock::time_point()>;

  // A flapping database writes this many lost lines a minute at most.
  static constexpr std::size_t kLostLinesPerMinute = 3;

  // `connection_string`: the one given on the command line, whose password is masked
  // in every line. `now`: the clock (tests give their own).
  explicit DatabaseWatch(std::string connection_string, Now now = Clock::now);

  void database_lost(std::string_view reason, Clock::time_point last_answer) override EXCLUDES(mutex_);
  void database_back() override EXCLUDES(mutex_);
  void failed_at_once(std::string_view name) override EXCLUDES(mutex_);

 private:
  // " (N outages before this one not logged, ...)" when some were held back; empty
  // otherwise. Resets the count.
  std::string unlogged_note() REQUIRES(mutex_);

  const std::string connection_string_;
  const Now now_;
  // The driver's monitors call from their threads; the session orders the calls,
  // this keeps the state whole whoever calls.
  Mutex mutex_;
  RateLimit lost_lines_ GUARDED_BY(mutex_);
  // The last answer before the outage in progress, if there is one; whether its
  // lost line was written (its back line is written only then).
  std::optional<Clock::time_point> last_answer_ GUARDED_BY(mutex_);
  bool lost_logged_ GUARDED_BY(mutex_) = false;
  // Whether this outage's line of failing at once was written.
  bool at_once_said_ GUARDED_BY(mutex_) = false;
  std::uint64_t unlogged_outages_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vandrel::observe
