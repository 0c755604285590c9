// What the session tells an observer of the database (src/observe watches it): each
// command's outcome and time, the waits for a pooled client, and the deployment's
// going away and coming back. The session calls nothing of this when it is given no
// observer.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

namespace vandrel::store {

// The commands that operations send, as command_ended() and command_unsent() name them.
inline constexpr std::array<std::string_view, 6> kOperationCommands = {"find",        "getMore", "aggregate",
                                                                       "killCursors", "ping",    "endSessions"};

// Called on the threads where these happen (operations' and the driver's monitors').
class DatabaseEvents {
 public:
  virtual ~DatabaseEvents() = default;
  // A command of an operation (not the handshake or the monitors' checks): its name
  // ("find", "getMore", "aggregate", "killCursors", "ping", "endSessions"), how long it
  // took, and whether it succeeded.
  virtual void command_ended([[maybe_unused]] std::string_view name, [[maybe_unused]] std::chrono::microseconds took,
                             [[maybe_unused]] bool succeeded) {}
  // An operation could not send its command `name`: no server could be chosen for it
  // within its time (the deployment is unreachable, or none suits).
  virtual void command_unsent([[maybe_unused]] std::string_view name) {}
  // An operation waited in line for a pooled client, for `waited` (not called when a
  // client was there at once).
  virtual void client_waited([[maybe_unused]] std::chrono::nanoseconds waited) {}
  // No server answers any more; `reason` is the driver's text (unmasked), and
  // `last_answer` the last time a server answered a check or a command: the outage
  // began after it (the loss is noticed only at a later check).
  virtual void database_lost([[maybe_unused]] std::string_view reason,
                             [[maybe_unused]] std::chrono::steady_clock::time_point last_answer) {}
  // A server answers again after database_lost.
  virtual void database_back() {}
  // An operation that would send `name` failed at once, with no wait for a server:
  // the outage was known (no server had answered for longer than the session's
  // grace). Also told as command_unsent().
  virtual void failed_at_once([[maybe_unused]] std::string_view name) {}
};

}  // namespace vandrel::store
