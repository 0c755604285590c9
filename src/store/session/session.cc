// The session's operations over the driver's pool.
//
// The driver has no per-operation deadline and no cancellation, so each operation
// is bounded here: its deadline comes from its scope or from the operation timeout;
// taking a client from the pool and choosing a server are done in short slices that
// look at the deadline and the scope between them; every command carries the time
// left as "maxTimeMS", so the server gives up when the operation would; and the
// pool's socket timeout is never longer than the operation timeout
// (client_settings.cc), so a stalled server holds an operation no longer either.
#include "store/session/session.h"

#include "store/session/driver.h"
#include "store/session/retry_pause.h"
#include "store/session/time_limits.h"
#include "store/session/tls_files.h"
#include "store/session/tls_probe.h"

#include <any>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

namespace vandrel::store {
namespace {

constexpr auto kDisconnectPoll = std::chrono::milliseconds(100);
constexpr auto kNoConnectionPoll = std::chrono::milliseconds(50);
// A pause before a retry looks at the scope this often, so that a request whose
// client has gone away stops waiting.
constexpr auto kRetryPausePoll = std::chrono::milliseconds(50);
constexpr std::string_view kMongosType = "Mongos";
constexpr std::string_view kDisconnected = "client is disconnected";
// The driver's pool size when the connection string sets none, and the share of
// the pool that bulk work may hold: a tenth (client_queue.h). A database answers a
// few large reads at a time about as fast as many, but when many share it, each
// takes longer, and under a deadline all of them may run out of time at once (150
// concurrent opens of a 16 MiB file on FerretDB: half the pool served none of them
// within 10 s, a tenth served 19).
constexpr int32_t kDefaultPoolSize = 100;
constexpr int32_t kBulkShareOfPool = 10;

// Server error codes after which a read may be tried again, and the texts of
// "not primary" and "recovering" answers, by the published retryable-reads rules.
constexpr uint32_t kRetryableCodes[] = {6, 7, 89, 91, 134, 189, 262, 9001, 10107, 11600, 11602, 13435, 13436};

// The key under which a scope made by under_deadline() carries its deadline.
constexpr std::string_view kOperationDeadlineKey = "OPERATION_DEADLINE";

// The driver's selection gives up after its slice with "No suitable servers found:
// `serverSelectionTimeoutMS` expired: [...]"; waiting longer may mend that. Every
// other error (a server's wire version outside the driver's range, a maximum
// staleness below the allowed minimum, a monitor that could not be set up, ...) comes
// at once and would come again on every call.
constexpr std::string_view kNoSuitableServers = "No suitable servers found";

// The cause of a selection that ended because every server refuses TLS for good
// (topology.h).
constexpr std::string_view kTlsRefused = "no server can be reached over TLS";
// How long a TLS probe (tls_probe.h) may take at most: a refusing server sends its
// alert right after the handshake.
constexpr std::chrono::milliseconds kTlsProbeLimit{2000};

// An outage is known once every server has been silent for longer than this grace,
// counted from the check that found the last one silent (topology.h). That check can
// come within milliseconds of the outage's start (a server that refuses connections
// fails two checks in a row at once, since the driver checks again right after a
// network error), while a server restarting on its host takes a second or two: the
// requests that arrive within the grace still wait for it within their own timeouts.
// Three seconds are six checks at the half-second rhythm that waiting operations
// give the monitors.
constexpr auto kOutageGrace = std::chrono::seconds(3);
// In a known outage an operation still looks for a server this long, one slice of
// the driver's selection (client_settings.cc), without waiting for the rest of its
// time: the look asks the monitors to check the servers again (so a server that is
// back is seen within half a second while requests come in), and an operation that
// finds one goes on as usual. A look holds a worker, so it is kept short (about
// 0.2 s in all, as the slice ends just before the look does): 48 workers answer a
// few hundred requests a second this way, against 4.8 that wait 10 s each.
constexpr auto kKnownOutageLook = std::chrono::milliseconds(100);
constexpr std::string_view kOutageKnown = "no server has answered since the outage was noticed, over 3s ago";

bool is_selection_slice_expired(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_SERVER_SELECTION && std::string_view(error.message).starts_with(kNoSuitableServers);
}

// By the retryable-reads rules a retry on a sharded cluster passes over the mongos
// that just failed when another one is known. The driver's selection cannot be told
// to, so another mongos is picked here, at random, when the driver chose the failed one.
ServerDescriptionHandle another_mongos(mongoc_client_t* client, const mongoc_server_description_t* chosen,
                                       uint32_t avoid_server_id) {
  if (avoid_server_id == 0 || mongoc_server_description_id(chosen) != avoid_server_id ||
      mongoc_server_description_type(chosen) != kMongosType) {
    return nullptr;
  }
  const ServerDescriptions known(client);
  std::vector<const mongoc_server_description_t*> others;
  for (const mongoc_server_description_t* server : known.all()) {
    if (mongoc_server_description_id(server) != avoid_server_id && mongoc_server_description_type(server) == kMongosType) {
      others.push_back(server);
    }
  }
  if (others.empty()) return nullptr;
  thread_local std::minstd_rand generator{std::random_device{}()};
  const auto pick = std::uniform_int_distribution<size_t>(0, others.size() - 1)(generator);
  return ServerDescriptionHandle(mongoc_server_description_new_copy(others[pick]));
}

}  // namespace

bool is_network_failure(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_STREAM ||
         (error.domain == MONGOC_ERROR_PROTOCOL && error.code == MONGOC_ERROR_PROTOCOL_INVALID_REPLY);
}

AttemptFailure attempt_failure(const bson_error_t& error, const bson_t*) {
  AttemptFailure failure{Error{error.message}};
  if (is_network_failure(error)) {
    failure.retryable = true;
  } else if (error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_QUERY) {
    for (uint32_t code : kRetryableCodes) failure.retryable |= error.code == code;
    const std::string_view message = error.message;
    failure.retryable |= message.find("not master") != std::string_view::npos ||
                         message.find("node is recovering") != std::string_view::npos;
  }
  return failure;
}

Result<std::shared_ptr<Session>> Session::connect(ClientSettings settings, const Scope&,
                                                  std::shared_ptr<DatabaseEvents> events) {
  if (settings.failure) return *settings.failure;
  if (auto readable = check_tls_files(settings.uri.get()); !readable) return readable.error();
  init_driver();

  bson_error_t error;
  PoolHandle pool(mongoc_client_pool_new_with_error(settings.uri.get(), &error));
  if (!pool) {
    return Error{mask_password_in("error parsing uri: " + std::string(error.message), settings.connection_string)};
  }
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  ServerApiHandle api(mongoc_server_api_new(MONGOC_SERVER_API_V1));
  if (!mongoc_client_pool_set_server_api(pool.get(), api.get(), &error)) return Error{error.message};

  auto topology = std::make_unique<Topology>(
      mongoc_uri_get_option_as_bool(settings.uri.get(), MONGOC_URI_DIRECTCONNECTION, false), events);
  topology->attach(pool.get());
  std::shared_ptr<Session> session(
      new Session(std::move(settings), std::move(pool), std::move(topology), std::move(events)));
  // The monitors start with the first client taken from the pool; taking one and
  // giving it back starts them now, in the background, and sends nothing from here.
  { ClientLease warm_up(session->pool_.get(), mongoc_client_pool_pop(session->pool_.get()), nullptr, nullptr); }
  return session;
}

Session::Session(ClientSettings settings, PoolHandle pool, std::unique_ptr<Topology> topology,
                 std::shared_ptr<DatabaseEvents> events)
    : settings_(std::move(settings)),
      events_(std::move(events)),
      topology_(std::move(topology)),
      pool_(std::move(pool)),
      clients_(mongoc_uri_get_option_as_int32(settings_.uri.get(), MONGOC_URI_MAXPOOLSIZE, kDefaultPoolSize) /
               kBulkShareOfPool) {}

Session::~Session() {
  // Idle clients belong to the pool, which destroys those it holds.
  if (pool_) return_idle_clients();
}

std::optional<Session::Clock::time_point> Session::operation_deadline() const {
  if (settings_.operation_timeout_ns == 0) return std::nullopt;
  return deadline_after(Clock::now(), settings_.operation_timeout_ns);
}

Scope::Ptr Session::under_deadline(Scope::Ptr parent, std::optional<Clock::time_point> deadline) {
  if (!deadline) return parent;
  return Scope::with_value(Scope::with_deadline(std::move(parent), *deadline), std::string(kOperationDeadlineKey),
                           *deadline);
}

Session::Deadline Session::deadline_for(const Scope& scope) const {
  if (auto at = scope.deadline()) {
    const std::any* shared = scope.value(kOperationDeadlineKey);
    const auto* operation_deadline = shared ? std::any_cast<Clock::time_point>(shared) : nullptr;
    return Deadline{at, operation_deadline && *operation_deadline == *at};
  }
  if (settings_.operation_timeout_ns == 0) return Deadline{};
  return Deadline{deadline_after(Clock::now(), settings_.operation_timeout_ns), true};
}

void Session::give_back(mongoc_client_t* client, bool bulk) {
  clients_.give_back(client, bulk);
  clients_out_.fetch_sub(1, std::memory_order_acq_rel);
}

void Session::on_client_returned(void* session, mongoc_client_t* client) {
  static_cast<Session*>(session)->give_back(client, false);
}

void Session::on_bulk_client_returned(void* session, mongoc_client_t* client) {
  static_cast<Session*>(session)->give_back(client, true);
}

Result<ClientLease> Session::checkout(const Scope& scope, const Deadline& deadline, mongoc_client_t* wanted,
                                     bool bulk) {
  // Count the client before looking at the flag, so that a disconnect that has set
  // the flag either sees this client (and waits for it) or makes this checkout fail.
  // A client handed over in the queue stays counted: the one who gave it back
  // uncounts it, the one waiting counted it here.
  clients_out_.fetch_add(1, std::memory_order_acq_rel);
  if (disconnected_.load(std::memory_order_acquire)) {
    clients_out_.fetch_sub(1, std::memory_order_acq_rel);
    return Error{std::string(kDisconnected)};
  }
  auto open = [this] { return mongoc_client_pool_try_pop(pool_.get()); };
  ClientQueue::Clock::duration waited{};
  mongoc_client_t* client = clients_.take(wanted, bulk, open, deadline.at, [&scope] { return !scope.done(); },
                                          events_ ? &waited : nullptr);
  if (events_ && waited > ClientQueue::Clock::duration::zero()) {
    events_->client_waited(std::chrono::duration_cast<std::chrono::nanoseconds>(waited));
  }
  if (client) return ClientLease(pool_.get(), client, bulk ? on_bulk_client_returned : on_client_returned, this);
  clients_out_.fetch_sub(1, std::memory_order_acq_rel);
  if (disconnected_.load(std::memory_order_acquire)) return Error{std::string(kDisconnected)};
  if (auto ended = scope.ended()) return Error{"connection pool wait: " + std::string(*ended)};
  return Error{"connection pool wait: " + std::string(Scope::kDeadlineExceeded)};
}

Error Session::selection_failure(std::string_view cause) const {
  return Error{"server selection error: " + std::string(cause) + ", current topology: { " + topology_->describe() + " }"};
}

Result<ServerDescriptionHandle> Session::select_server(ClientLease& client, const Scope& scope, const Deadline& deadline) {
  const auto started = Clock::now();
  const mongoc_read_prefs_t* prefs = mongoc_client_get_read_prefs(client.get());
  for (;;) {
    if (auto ended = scope.ended()) return selection_failure(*ended);
    const auto now = Clock::now();
    if (deadline.at && now >= *deadline.at) return selection_failure(Scope::kDeadlineExceeded);
    if (now - started >= settings_.server_selection_timeout) return selection_failure("server selection timeout");
    if (settings_.connect_timeout_ns < 0) {
      // No connection can be opened under a negative connect timeout, so no server
      // is ever found: wait for the end of the operation's time.
      std::this_thread::sleep_for(kNoConnectionPoll);
      continue;
    }
    // Each call waits at most one short slice (the pool's selection timeout).
    bson_error_t error;
    if (mongoc_server_description_t* found = mongoc_client_select_server(client.get(), false, prefs, &error)) {
      return ServerDescriptionHandle(found);
    }
    if (!is_selection_slice_expired(error)) return selection_failure(error.message);
    // Servers that all refuse TLS for good never become selectable: their failures,
    // which the topology names, are reported now rather than at the deadline.
    if (topology_->every_server_refuses_tls()) return selection_failure(kTlsRefused);
    if (auto refused = tls_refusal(deadline)) return selection_failure(*refused);
  }
}

std::optional<std::string> Session::tls_refusal(const Deadline& deadline) {
  const std::vector<std::string> addresses = topology_->servers_when_every_read_failed();
  if (addresses.empty() || !mongoc_uri_get_tls(settings_.uri.get())) return std::nullopt;
  std::optional<std::string> refusal;
  for (const std::string& address : addresses) {
    {
      MutexLock lock(probe_mutex_);
      auto [probe, first] = tls_probes_.try_emplace(address);
      if (!first) {
        if (!probe->second) return std::nullopt;
        if (!refusal) refusal = address + " ends TLS connections: " + *probe->second;
        continue;
      }
    }
    auto limit = kTlsProbeLimit;
    if (deadline.at) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline.at - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        // No time for the probe now: a later selection makes it.
        MutexLock lock(probe_mutex_);
        tls_probes_.erase(address);
        return std::nullopt;
      }
      limit = std::min(limit, left);
    }
    std::optional<std::string> alert = tls_alert_from(settings_.uri.get(), address, limit);
    MutexLock lock(probe_mutex_);
    tls_probes_[address] = alert;
    if (!alert) return std::nullopt;
    if (!refusal) refusal = address + " ends TLS connections: " + *alert;
  }
  return refusal;
}

Result<std::unique_ptr<Session::Prepared>> Session::prepare(std::string_view command, const Scope& scope,
                                                            const Deadline& deadline, uint32_t avoid_server_id,
                                                            bool bulk) {
  // During a known outage the operation takes a client and looks for a server only
  // briefly; operations that were waiting when the outage became known keep their
  // own deadline.
  const bool outage_known = topology_->outage_known(kOutageGrace);
  Deadline wait = deadline;
  if (outage_known) {
    const auto look_ends = Clock::now() + kKnownOutageLook;
    wait.at = deadline.at ? std::min(*deadline.at, look_ends) : look_ends;
  }
  auto fail_unsent = [&](Error failure) -> Error {
    // The operation fails without its command: during an outage, the only sign of it
    // in the commands' figures. A request that went away is no failure of the database.
    if (events_ && scope.ended() != Scope::kCanceled) {
      events_->command_unsent(command);
      if (outage_known) events_->failed_at_once(command);
    }
    return failure;
  };
  auto client = checkout(scope, wait, nullptr, bulk);
  if (!client) return outage_known ? fail_unsent(selection_failure(kOutageKnown)) : client.error();
  auto server = select_server(*client, scope, wait);
  if (!server) return fail_unsent(outage_known && !scope.ended() ? selection_failure(kOutageKnown) : server.error());
  if (auto other = another_mongos(client->get(), server->get(), avoid_server_id)) *server = std::move(other);

  auto prepared = std::make_unique<Prepared>();
  prepared->client = std::move(*client);
  prepared->server_id = mongoc_server_description_id(server->get());
  BSON_APPEND_INT32(prepared->options.get(), "serverId", static_cast<int32_t>(prepared->server_id));
  if (deadline.from_operation_timeout) {
    // The time left after the checkout and the selection, less the round trip
    // measured to the chosen server, rounded up; servers take no more than 2^31 - 1.
    const auto rtt = std::chrono::milliseconds(std::max<int64_t>(0, mongoc_server_description_round_trip_time(server->get())));
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline.at - Clock::now()) - rtt;
    // Less than a millisecond left is no time for a command: one sent now would hold
    // the operation until the socket timeout, well past the deadline, should its
    // server not answer (the previous command's socket wait may end a little before
    // the deadline that began before it).
    if (left < std::chrono::milliseconds(1)) return Error{std::string(Scope::kDeadlineExceeded)};
    const int64_t max_time_ms = max_time_ms_for(left.count());
    BSON_APPEND_INT64(prepared->options.get(), "maxTimeMS", max_time_ms);
  }
  return prepared;
}

bool Session::pause_before_retry(const Scope& scope, const Deadline& deadline, int failed_tries) const {
  if (scope.done()) return false;
  if (!deadline.from_operation_timeout && failed_tries >= 2) return false;
  const auto resume = deadline_after(Clock::now(), random_retry_pause(failed_tries).count());
  // A pause that would outlast the operation leaves no time for the next try: the
  // operation fails now rather than after waiting for nothing.
  if (deadline.at && resume >= *deadline.at) return false;
  while (!scope.done()) {
    const auto now = Clock::now();
    if (now >= resume) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(resume - now, kRetryPausePoll));
  }
  return false;
}

Status Session::ping(const Scope& scope) {
  auto prepared = prepare("ping", scope, deadline_for(scope));
  if (!prepared) return prepared.error();
  Bson command, reply;
  BSON_APPEND_INT32(command.get(), "ping", 1);
  bson_error_t error;
  // A read command takes the client's read preference; "ping" is never retried,
  // since the pool's own retries are off and this makes one try.
  if (!mongoc_client_read_command_with_opts((*prepared)->client.get(), "admin", command.get(), nullptr,
                                            (*prepared)->options.get(), reply.get(), &error)) {
    return Error{error.message};
  }
  return {};
}

void Session::return_idle_clients() {
  for (mongoc_client_t* client : clients_.close()) mongoc_client_pool_push(pool_.get(), client);
}

Status Session::disconnect(const Scope& scope) {
  if (disconnected_.exchange(true)) return Error{std::string(kDisconnected)};
  // Ends the waits for a client; those given back from now on are returned below.
  return_idle_clients();
  // Wait, within the scope, until the operations in progress have given their
  // clients back: the driver must not close a pool whose clients are still in use.
  while (clients_out_.load(std::memory_order_acquire) > 0 && scope.deadline() && !scope.done()) {
    std::this_thread::sleep_for(kDisconnectPoll);
  }
  if (scope.done() || clients_out_.load(std::memory_order_acquire) > 0) {
    // No time is left to end the server sessions, or clients are still out: closing
    // the pool now would end the sessions without a deadline, or free what threads
    // still use. The process is about to end and its connections close with it.
    (void)pool_.release();
    return {};
  }
  return_idle_clients();
  pool_.reset();  // ends the driver's server sessions ("endSessions") and closes every connection
  return {};
}

}  // namespace vandrel::store
