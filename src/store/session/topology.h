// Topology: what the monitors know of the deployment, for the server selection
// failure text, and for an observer (database_events.h) whether any server still
// answers. The driver shows this only through its monitoring events, so the events
// are recorded here as they arrive (on the monitors' threads). The driver takes one
// set of monitoring callbacks per pool, so the commands' events that an observer
// gets are registered here too.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "store/session/database_events.h"
#include "store/session/mongo_handles.h"

namespace vandrel::store {

class Topology {
 public:
  // `events`, when given, hears of each command and of the deployment's going away
  // and coming back.
  explicit Topology(bool direct_connection, std::shared_ptr<DatabaseEvents> events = nullptr)
      : direct_connection_(direct_connection), events_(std::move(events)) {}
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // Registers the monitoring callbacks; must run before the first client is taken.
  void attach(mongoc_client_pool_t* pool);

  // "Type: %s, Servers: [%s]", each server as "{ Addr: %s, Type: %s[, Tag sets: %s]
  // [, Average RTT: %d][, Last error: %s] }, ".
  std::string describe() const EXCLUDES(mutex_);

  // Whether every known server's last check failed on TLS in a way that the next
  // checks repeat until a certificate or the connection string is changed: the
  // server's certificate could not be verified (an authority that did not sign it,
  // another host's name, expired), or the driver could not set up TLS from the
  // connection string's files. A wait for a server cannot end in one then.
  bool every_server_refuses_tls() const EXCLUDES(mutex_);

  // The known servers, when the last check of every one failed on reading the
  // server's answer (empty otherwise): so fails a TLS server that ends each
  // connection after the handshake, as one that requires a client certificate does
  // (tls_probe.h), and any connection lost while waiting for an answer.
  std::vector<std::string> servers_when_every_read_failed() const EXCLUDES(mutex_);

  // Whether the outage is known: every server has fallen silent (as an observer is
  // told by database_lost) longer than `grace` ago, and none has answered a check or
  // a command since. The grace counts from the check that found the last server
  // silent, not from the last answer, which may be old only because nobody asked
  // (the monitors check every 10 s while all is quiet). Takes no lock: operations
  // ask it before each try.
  bool outage_known(std::chrono::steady_clock::duration grace) const;

 private:
  // Whether a server answers, by its monitor's checks. After a network error on a
  // server it knew, the driver checks it again at once; a server whose check failed
  // once is only doubted, so that a dropped connection that the next check finds
  // mended is no outage. It is silent after a second failure in a row, and until
  // its first check succeeds.
  enum class Presence { kSilent, kDoubted, kAnswering };
  struct Server {
    std::string address;
    std::string type = "Unknown";
    std::string tags;
    int64_t rtt_ns = -1;
    std::string last_error;
    Presence presence = Presence::kSilent;
  };
  Server& server(const std::string& address) REQUIRES(mutex_);
  // What a check's outcome tells the observer: nothing, the loss of every server,
  // or the return of one after a loss.
  enum class Change { kNone, kLost, kBack };
  Change record_check(const std::string& address, bool answered) REQUIRES(mutex_);
  void report(Change change, const std::string& reason) REQUIRES(report_mutex_);
  // A server answered a check or a command now.
  void note_answer();

  static void on_server_opening(const mongoc_apm_server_opening_t* event);
  static void on_server_closed(const mongoc_apm_server_closed_t* event);
  static void on_server_changed(const mongoc_apm_server_changed_t* event);
  static void on_topology_changed(const mongoc_apm_topology_changed_t* event);
  static void on_heartbeat_failed(const mongoc_apm_server_heartbeat_failed_t* event);
  static void on_heartbeat_succeeded(const mongoc_apm_server_heartbeat_succeeded_t* event);
  static void on_command_succeeded(const mongoc_apm_command_succeeded_t* event);
  static void on_command_failed(const mongoc_apm_command_failed_t* event);

  const bool direct_connection_;
  const std::shared_ptr<DatabaseEvents> events_;
  // Orders the observer's calls about the deployment as their checks were recorded,
  // across the monitors' threads, without holding mutex_ (which operations' threads
  // take) while the observer works. Taken before mutex_.
  Mutex report_mutex_;
  // The monitors' threads write, a failing operation's thread reads.
  mutable Mutex mutex_;
  std::string type_ GUARDED_BY(mutex_) = "Unknown";
  std::vector<Server> servers_ GUARDED_BY(mutex_);
  // Some server has answered since the process started: before that, a failing
  // check is the start-up's failure to report, not a loss.
  bool answered_once_ GUARDED_BY(mutex_) = false;
  // Every server fell silent, and none has answered since.
  bool lost_ GUARDED_BY(mutex_) = false;
  // lost_, for outage_known() without the mutex, and when it was last set, in the
  // steady clock's ticks since its epoch.
  std::atomic<bool> lost_now_{false};
  std::atomic<std::chrono::steady_clock::rep> lost_at_ticks_{0};
  // When a server last answered a check or a command, in the steady clock's ticks
  // since its epoch: the outage that a loss reports began after it. Written by the
  // monitors' and the operations' threads.
  std::atomic<std::chrono::steady_clock::rep> last_answer_ticks_{0};
};

}  // namespace vandrel::store
