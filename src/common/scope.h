// src/common: small pieces shared by every other folder: the cancellation scope,
// the result type, the configuration record, durations and quoting. It includes
// nothing of the other folders.
//
// Scope: a cancellation scope that can carry a deadline and values by key.
//
// Scopes form a chain: a scope derived from another inherits its deadline, its
// cancellation and its values. The start-up context, the HTTP service's base,
// connection and request scopes and a download stream's root scope are scopes.
// Any thread may cancel a scope or ask whether it is done; a scope never changes
// otherwise after it was made.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

class Scope {
 public:
  using Clock = std::chrono::steady_clock;
  using Ptr = std::shared_ptr<Scope>;

  // The failure texts of a scope that has ended.
  static constexpr std::string_view kCanceled = "context canceled";
  static constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

  // A scope with no deadline that is never cancelled.
  static Ptr root();
  // A scope that can be cancelled on its own, and ends with its parent.
  static Ptr with_cancel(Ptr parent);
  // A cancellable scope that also ends at `deadline` (or earlier, with its parent).
  static Ptr with_deadline(Ptr parent, Clock::time_point deadline);
  // A scope that carries `value` under `key`; otherwise it is its parent.
  static Ptr with_value(Ptr parent, std::string key, std::any value);

  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Cancels this scope and every scope derived from it. Cancelling again does nothing.
  void cancel();

  // Why the scope has ended ("context canceled" or "context deadline exceeded"),
  // or nothing while it is live.
  std::optional<std::string_view> ended() const;
  bool done() const { return ended().has_value(); }

  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> deadline() const;

  // The value stored under `key` in this scope or its nearest ancestor, or null.
  const std::any* value(std::string_view key) const;

 private:
  struct Private {};

 public:
  Scope(Private, Ptr parent) : parent_(std::move(parent)) {}

 private:
  Ptr parent_;
  std::atomic<bool> cancelled_{false};
  std::optional<Clock::time_point> deadline_;
  std::string key_;
  std::any value_;
};

}  // namespace vandrel
