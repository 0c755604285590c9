// src/store/session: the one MongoDB client session of the process over libmongoc:
// its settings, the pool, server selection, retries, time limits, the commands it
// runs and the RAII wrappers of the driver's C handles (the only place they are
// destroyed). It may include src/common, libmongoc/libbson and OpenSSL (the TLS files
// and probe) only; it knows nothing of GridFS (src/store/gridfs, built on it) or of
// HTTP.
//
// The database session: the one connected MongoDB client of the process.
//
// A Session owns the driver's client pool. Every operation takes a client for its
// own length and gives it back; a download stream's chunks cursor takes one for
// each of its commands only. Clients given back are kept in a queue of the
// session's own (client_queue.h) rather than pushed back into the driver's pool:
// the driver may destroy idle clients of its pool (minPoolSize), and a cursor's
// explicit session lives on one client, which must stay alive while the cursor
// does; and the driver's pool has no deadline for a wait. The queue's idle clients
// go back into the pool at disconnect. Any number of threads may use a Session at
// once.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/mutex.h"
#include "common/result.h"
#include "common/scope.h"
#include "store/session/client_queue.h"
#include "store/session/client_settings.h"
#include "store/session/database_events.h"
#include "store/session/mongo_handles.h"
#include "store/session/topology.h"

namespace vandrel::store {

// What one try of an operation is given: a pooled client bound to the chosen server,
// and the options to pass with its command ("serverId", and "maxTimeMS" when the
// operation runs under the operation timeout).
struct Attempt {
  ClientLease& client;
  const bson_t* options;
};

// The failure of one try, and whether the retryable-reads rules allow another.
struct AttemptFailure {
  Error error;
  bool retryable = false;
};

// Builds an AttemptFailure from the driver's error (and the server's reply, if any).
AttemptFailure attempt_failure(const bson_error_t& error, const bson_t* reply = nullptr);

// The server an attempt runs on, read from its options.
std::uint32_t attempt_server_id(const Attempt& attempt);

// Whether the driver's error is a failure of the connection (a socket timeout
// included), after which the server's state is unknown.
bool is_network_failure(const bson_error_t& error);

// Why a command sent through a given client to a given server failed.
struct ServerCommandFailure {
  Error error;
  // The command was sent: a client was had within the deadline. Otherwise nothing
  // reached the server and whatever it holds is as it was.
  bool sent = false;
  // The command may not have reached the server, or its answer was lost: the
  // connection failed, or the server is no longer known.
  bool network = false;
  // The server's error code; 0 when the server gave no answer.
  std::uint32_t code = 0;
  // A retry on a freshly chosen server may succeed, by the retryable-reads rules.
  bool retryable = false;
};

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the monitors and the pools. Sends nothing from this thread and does not
  // wait for any server: an unreachable database shows at the first operation.
  // `events`, when given, hears of every command, every wait for a pooled client and
  // the deployment's going away and coming back (database_events.h); without it the
  // session reports nothing and pays nothing for it.
  static Result<std::shared_ptr<Session>> connect(ClientSettings settings, const Scope& scope,
                                                  std::shared_ptr<DatabaseEvents> events = nullptr);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // "ping" to "admin" with the session's read preference; never retried.
  Status ping(const Scope& scope);

  // The end of the operation timeout for work that starts now; none when the
  // timeout is 0.
  std::optional<Clock::time_point> operation_deadline() const;
  // `parent`, with `deadline` as the end of the operation timeout of every operation
  // run in it: operations that share one deadline this way (a request's count, find
  // and chunks query) end by then together, and each command still carries the time
  // left as "maxTimeMS". With no deadline, `parent` itself: each operation then has
  // the operation timeout of its own, if any.
  static Scope::Ptr under_deadline(Scope::Ptr parent, std::optional<Clock::time_point> deadline);

  // Ends the server sessions (when the scope's deadline allows), closes the pools and
  // marks the session disconnected; every later operation fails.
  Status disconnect(const Scope& scope);

  // Runs a read (a count or a find): `attempt` is called with a pooled client and the
  // command options; a failure that it marks retryable is tried again, on a freshly
  // chosen server (another mongos than the one that failed, when there is one), after
  // a pause that grows with each try (retry_pause.h), for as long as the operation
  // timeout lasts (once more when the operation has no such timeout). `attempt`
  // returns std::variant<T, AttemptFailure>. `bulk`: the read is bulk work
  // (client_queue.h), whose clients are limited to part of the pool. `command`: the
  // name of the command that `attempt` sends ("find", "aggregate"), for the observer
  // told of an operation that no server could be chosen for.
  template <class T, class F>
  Result<T> read(std::string_view command, const Scope& scope, F&& attempt, bool bulk = false);

  // Sends `command` through the client `client`, in its explicit session
  // `client_session`, to the server `server_id`: how a cursor's getMore and
  // killCursors reach the server that holds it, in the session that opened it. The
  // client is waited for (another thread may be using it) within the operation
  // timeout, held for this command alone and given back before this returns; the
  // socket timeout bounds the exchange. The command gets no "maxTimeMS" of the
  // session's own and is never retried. `reply` must be empty; it receives the
  // server's answer, also when that is an error. `bulk` as for read().
  std::optional<ServerCommandFailure> run_on_client(const Scope& scope, mongoc_client_t* client,
                                                    mongoc_client_session_t* client_session, std::uint32_t server_id,
                                                    const char* database, const bson_t* command, Bson& reply,
                                                    bool bulk = false);

  // Ends an explicit session of `client` (its server session goes back to the
  // driver's pool, or is discarded after a network failure), waiting for the client
  // within the operation timeout. After a disconnect, or when the wait ends, the
  // session is left as it is: it ends with the process.
  void end_client_session(mongoc_client_t* client, ClientSessionHandle client_session);

  const ClientSettings& settings() const { return settings_; }

 private:
  struct Prepared {
    ClientLease client;
    Bson options;
    uint32_t server_id = 0;
  };
  enum class Kind { kPing, kRead };

  Session(ClientSettings settings, PoolHandle pool, std::unique_ptr<Topology> topology,
          std::shared_ptr<DatabaseEvents> events);

  // The deadline of an operation started now in `scope`: the scope's own (counted
  // as the operation timeout's when the scope was made by under_deadline() and no
  // earlier deadline of its parents comes first), else the operation timeout's
  // from now (none when that is 0).
  struct Deadline {
    std::optional<Clock::time_point> at;
    bool from_operation_timeout = false;
  };
  Deadline deadline_for(const Scope& scope) const;

  // Takes a client, chooses a server and builds the command options. A retry passes
  // the id of the server that just failed, `avoid_server_id`, to be passed over when
  // another mongos is available.
  // When no server can be chosen, the observer is told that `command` failed unsent
  // (unless the scope was cancelled: its request went away).
  Result<std::unique_ptr<Prepared>> prepare(std::string_view command, const Scope& scope, const Deadline& deadline,
                                            uint32_t avoid_server_id = 0, bool bulk = false);
  // Takes the client `wanted`, or any client when it is null, for bulk work or
  // not, waiting in line (client_queue.h) within the deadline and the scope.
  Result<ClientLease> checkout(const Scope& scope, const Deadline& deadline, mongoc_client_t* wanted = nullptr,
                               bool bulk = false);
  Result<ServerDescriptionHandle> select_server(ClientLease& client, const Scope& scope, const Deadline& deadline);
  Error selection_failure(std::string_view cause) const;
  // Why a TLS deployment refuses this client, when every server's checks fail on
  // reading the answer and each of those servers sent a TLS alert to a probe of the
  // program's own (tls_probe.h): "<address> ends TLS connections: <alert>". Each
  // server is probed once in the process's life, within `deadline`.
  std::optional<std::string> tls_refusal(const Deadline& deadline) EXCLUDES(probe_mutex_);
  // Waits before the next try of a read after `failed_tries` failures; false when no
  // further try may be made (no time left for the pause and a try, the scope ended,
  // or the single retry of an operation without the operation timeout is spent).
  bool pause_before_retry(const Scope& scope, const Deadline& deadline, int failed_tries) const;
  // A lease's return: the client goes back into the queue, and is no longer out.
  void give_back(mongoc_client_t* client, bool bulk);
  static void on_client_returned(void* session, mongoc_client_t* client);
  static void on_bulk_client_returned(void* session, mongoc_client_t* client);
  // Closes the queue and pushes its idle clients back into the driver's pool.
  void return_idle_clients();

  ClientSettings settings_;
  const std::shared_ptr<DatabaseEvents> events_;  // null without an observer
  std::unique_ptr<Topology> topology_;  // outlives the pool, whose monitors report to it
  PoolHandle pool_;
  std::atomic<int> clients_out_{0};
  std::atomic<bool> disconnected_{false};
  ClientQueue clients_;
  // What each probed server's TLS probe found: its alert, or nothing (while the
  // probe runs too). Taken by selecting threads.
  Mutex probe_mutex_;
  std::map<std::string, std::optional<std::string>> tls_probes_ GUARDED_BY(probe_mutex_);
};

template <class T, class F>
Result<T> Session::read(std::string_view command, const Scope& scope, F&& attempt, bool bulk) {
  const Deadline deadline = deadline_for(scope);
  uint32_t failed_server_id = 0;
  for (int tries = 1;; ++tries) {
    auto prepared = prepare(command, scope, deadline, failed_server_id, bulk);
    if (!prepared) return prepared.error();
    auto outcome = attempt(Attempt{(*prepared)->client, (*prepared)->options.get()});
    if (outcome.index() == 0) return std::get<0>(std::move(outcome));
    auto& failure = std::get<1>(outcome);
    if (!failure.retryable || !settings_.retry_reads) return failure.error;
    failed_server_id = (*prepared)->server_id;
    prepared->reset();  // the client goes back to the pool for the pause
    if (!pause_before_retry(scope, deadline, tries)) return failure.error;
  }
}

}  // namespace vandrel::store
