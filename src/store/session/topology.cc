// Recording the monitors' events. The callbacks run on the driver's monitor threads,
// while a failing operation reads the record on a request thread, hence the mutex.
//
// Which checks tell whether a server answers, by how the driver's pooled monitors
// behave: a check fails with the driver's reason (a refused connection, a socket
// error or timeout, an "ok": 0 reply), and after a network error on a server that
// it knew, the monitor checks again at once; an operation's network error marks
// the server unknown without a check (only the next check tells), and when the
// monitor streams its checks it cancels the one in progress, which then fails with
// no error at all. So only checks decide, and a failure without a reason decides
// nothing.
#include "store/session/topology.h"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace vandrel::store {
namespace {

std::string address_of(const mongoc_host_list_t* host) { return host->host_and_port; }

// The driver's kinds of server, in the names that the failure text uses; a server
// that the driver only suspects to be a primary is not known yet.
std::string server_type_name(const mongoc_server_description_t* description) {
  std::string type = mongoc_server_description_type(description);
  return type == "PossiblePrimary" ? "Unknown" : type;
}

// The server's tags as "name=value,name=value".
std::string tags_of(const mongoc_server_description_t* description) {
  const bson_t* hello = mongoc_server_description_hello_response(description);
  bson_iter_t iter, child;
  std::string tags;
  if (!hello || !bson_iter_init_find(&iter, hello, "tags") || !BSON_ITER_HOLDS_DOCUMENT(&iter) ||
      !bson_iter_recurse(&iter, &child)) {
    return tags;
  }
  while (bson_iter_next(&child)) {
    if (!BSON_ITER_HOLDS_UTF8(&child)) continue;
    if (!tags.empty()) tags += ',';
    tags += bson_iter_key(&child);
    tags += '=';
    tags += bson_iter_utf8(&child, nullptr);
  }
  return tags;
}

// The beginnings of the driver's texts for a check that failed on TLS for good
// (topology.h): OpenSSL's verification of the peer's certificate, the driver's own
// check of the host name after the handshake, and its set-up of TLS from the
// connection string's certificate, key and CA files.
constexpr std::string_view kLastingTlsFailures[] = {
    "TLS handshake failed: certificate verify failed",
    "TLS handshake failed: Failed certificate verification",
    "Failed initialize TLS state",
};

// The beginning of the driver's text for a check whose answer could not be read.
constexpr std::string_view kReadFailure = "Failed to read";

bool is_lasting_tls_failure(std::string_view reason) {
  return std::any_of(std::begin(kLastingTlsFailures), std::end(kLastingTlsFailures),
                     [reason](std::string_view failure) { return reason.starts_with(failure); });
}

}  // namespace

void Topology::attach(mongoc_client_pool_t* pool) {
  ApmCallbacksHandle callbacks(mongoc_apm_callbacks_new());
  mongoc_apm_set_server_opening_cb(callbacks.get(), on_server_opening);
  mongoc_apm_set_server_closed_cb(callbacks.get(), on_server_closed);
  mongoc_apm_set_server_changed_cb(callbacks.get(), on_server_changed);
  mongoc_apm_set_topology_changed_cb(callbacks.get(), on_topology_changed);
  mongoc_apm_set_server_heartbeat_failed_cb(callbacks.get(), on_heartbeat_failed);
  mongoc_apm_set_server_heartbeat_succeeded_cb(callbacks.get(), on_heartbeat_succeeded);
  // The commands' events cost a call on every command: only an observer wants them.
  if (events_) {
    mongoc_apm_set_command_succeeded_cb(callbacks.get(), on_command_succeeded);
    mongoc_apm_set_command_failed_cb(callbacks.get(), on_command_failed);
  }
  mongoc_client_pool_set_apm_callbacks(pool, callbacks.get(), this);
}

Topology::Server& Topology::server(const std::string& address) {
  auto it = std::find_if(servers_.begin(), servers_.end(), [&](const Server& s) { return s.address == address; });
  if (it != servers_.end()) return *it;
  Server fresh;
  fresh.address = address;
  servers_.push_back(std::move(fresh));
  return servers_.back();
}

Topology::Change Topology::record_check(const std::string& address, bool answered) {
  Server& checked = server(address);
  if (answered) {
    checked.presence = Presence::kAnswering;
    answered_once_ = true;
    if (!lost_) return Change::kNone;
    lost_ = false;
    lost_now_.store(false, std::memory_order_release);
    return Change::kBack;
  }
  checked.presence = checked.presence == Presence::kAnswering ? Presence::kDoubted : Presence::kSilent;
  if (!answered_once_ || lost_) return Change::kNone;
  const bool all_silent =
      std::all_of(servers_.begin(), servers_.end(), [](const Server& s) { return s.presence == Presence::kSilent; });
  if (!all_silent) return Change::kNone;
  lost_ = true;
  lost_at_ticks_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  lost_now_.store(true, std::memory_order_release);
  return Change::kLost;
}

void Topology::report(Change change, const std::string& reason) {
  if (!events_) return;
  if (change == Change::kLost) {
    const std::chrono::steady_clock::duration since_epoch(last_answer_ticks_.load(std::memory_order_relaxed));
    events_->database_lost(reason, std::chrono::steady_clock::time_point(since_epoch));
  }
  if (change == Change::kBack) events_->database_back();
}

bool Topology::outage_known(std::chrono::steady_clock::duration grace) const {
  if (!lost_now_.load(std::memory_order_acquire)) return false;
  const std::chrono::steady_clock::duration lost_at(lost_at_ticks_.load(std::memory_order_relaxed));
  const std::chrono::steady_clock::duration answered_at(last_answer_ticks_.load(std::memory_order_relaxed));
  // A command that succeeded after the loss was noticed: a server answers already.
  if (answered_at > lost_at) return false;
  return std::chrono::steady_clock::now() - std::chrono::steady_clock::time_point(lost_at) > grace;
}

void Topology::note_answer() {
  last_answer_ticks_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void Topology::on_server_opening(const mongoc_apm_server_opening_t* event) {
  auto* self = static_cast<Topology*>(mongoc_apm_server_opening_get_context(event));
  MutexLock lock(self->mutex_);
  self->server(address_of(mongoc_apm_server_opening_get_host(event)));
}

void Topology::on_server_closed(const mongoc_apm_server_closed_t* event) {
  auto* self = static_cast<Topology*>(mongoc_apm_server_closed_get_context(event));
  const std::string address = address_of(mongoc_apm_server_closed_get_host(event));
  MutexLock lock(self->mutex_);
  std::erase_if(self->servers_, [&](const Server& s) { return s.address == address; });
}

void Topology::on_server_changed(const mongoc_apm_server_changed_t* event) {
  auto* self = static_cast<Topology*>(mongoc_apm_server_changed_get_context(event));
  const mongoc_server_description_t* description = mongoc_apm_server_changed_get_new_description(event);
  MutexLock lock(self->mutex_);
  Server& s = self->server(address_of(mongoc_apm_server_changed_get_host(event)));
  s.type = server_type_name(description);
  s.tags = tags_of(description);
  // The driver measures round trips in milliseconds; the text gives nanoseconds.
  const int64_t rtt_ms = mongoc_server_description_round_trip_time(description);
  s.rtt_ns = rtt_ms < 0 ? -1 : rtt_ms * 1'000'000;
}

void Topology::on_topology_changed(const mongoc_apm_topology_changed_t* event) {
  auto* self = static_cast<Topology*>(mongoc_apm_topology_changed_get_context(event));
  MutexLock lock(self->mutex_);
  self->type_ = mongoc_topology_description_type(mongoc_apm_topology_changed_get_new_description(event));
}

void Topology::on_heartbeat_failed(const mongoc_apm_server_heartbeat_failed_t* event) {
  auto* self = static_cast<Topology*>(mongoc_apm_server_heartbeat_failed_get_context(event));
  bson_error_t error;
  mongoc_apm_server_heartbeat_failed_get_error(event, &error);
  const std::string address = address_of(mongoc_apm_server_heartbeat_failed_get_host(event));
  const std::string reason = error.message;
  MutexLock ordered(self->report_mutex_);
  Change change = Change::kNone;
  {
    MutexLock lock(self->mutex_);
    self->server(address).last_error = reason;
    // A cancelled check has no reason, and says nothing of the server.
    if (!reason.empty()) change = self->record_check(address, false);
  }
  self->report(change, reason);
}

void Topology::on_heartbeat_succeeded(const mongoc_apm_server_heartbeat_succeeded_t* event) {
  auto* self = static_cast<Topology*>(mongoc_apm_server_heartbeat_succeeded_get_context(event));
  const std::string address = address_of(mongoc_apm_server_heartbeat_succeeded_get_host(event));
  self->note_answer();
  MutexLock ordered(self->report_mutex_);
  Change change = Change::kNone;
  {
    MutexLock lock(self->mutex_);
    self->server(address).last_error.clear();
    change = self->record_check(address, true);
  }
  self->report(change, std::string());
}

void Topology::on_command_succeeded(const mongoc_apm_command_succeeded_t* event) {
  auto* self = static_cast<Topology*>(mongoc_apm_command_succeeded_get_context(event));
  self->note_answer();
  self->events_->command_ended(mongoc_apm_command_succeeded_get_command_name(event),
                               std::chrono::microseconds(mongoc_apm_command_succeeded_get_duration(event)), true);
}

void Topology::on_command_failed(const mongoc_apm_command_failed_t* event) {
  auto* self = static_cast<Topology*>(mongoc_apm_command_failed_get_context(event));
  self->events_->command_ended(mongoc_apm_command_failed_get_command_name(event),
                               std::chrono::microseconds(mongoc_apm_command_failed_get_duration(event)), false);
}

bool Topology::every_server_refuses_tls() const {
  MutexLock lock(mutex_);
  return !servers_.empty() &&
         std::all_of(servers_.begin(), servers_.end(), [](const Server& s) { return is_lasting_tls_failure(s.last_error); });
}

std::vector<std::string> Topology::servers_when_every_read_failed() const {
  MutexLock lock(mutex_);
  std::vector<std::string> addresses;
  for (const Server& s : servers_) {
    if (!s.last_error.starts_with(kReadFailure)) return {};
    addresses.push_back(s.address);
  }
  return addresses;
}

std::string Topology::describe() const {
  MutexLock lock(mutex_);
  // The driver calls a lone seed "Single" from the start; until that server has been
  // found, and unless a direct connection was asked for, its kind is not known yet.
  std::string type = type_;
  const bool any_known = std::any_of(servers_.begin(), servers_.end(), [](const Server& s) { return s.type != "Unknown"; });
  if (type == "Single" && !direct_connection_ && !any_known) type = "Unknown";

  std::string text = "Type: " + type + ", Servers: [";
  for (const Server& s : servers_) {
    text += "{ Addr: " + s.address + ", Type: " + s.type;
    if (!s.tags.empty()) text += ", Tag sets: " + s.tags;
    if (s.rtt_ns >= 0) text += ", Average RTT: " + std::to_string(s.rtt_ns);
    if (!s.last_error.empty()) text += ", Last error: " + s.last_error;
    text += " }, ";
  }
  return text + "]";
}

}  // namespace vandrel::store
