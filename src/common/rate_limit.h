// RateLimit: how many log lines of one cause may be written in a stretch of time,
// so that a fault that comes and goes fast (a flapping database, descriptors
// running out again and again) writes a few lines a minute, not one per event.
// The caller passes the time, so that tests can drive it with a clock of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace vandrel {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `most` events in any `per`.
  RateLimit(std::size_t most, Clock::duration per) : most_(most), per_(per) {}

  // Whether an event at `now` may go through: fewer than `most` went through in the
  // `per` before it. One that does counts against the next ones; one held back does
  // not. Not thread-safe: its owner serializes the calls.
  bool allow(Clock::time_point now);

 private:
  const std::size_t most_;
  const Clock::duration per_;
  std::deque<Clock::time_point> passed_;  // the events let through within the last `per`, oldest first
};

}  // namespace vandrel
