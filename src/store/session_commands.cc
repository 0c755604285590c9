// The session's clients shelf, and the commands of a cursor that the program runs
// itself: its getMore and killCursors go through the client that holds the cursor's
// explicit session (taken for that command alone), to the server that holds the
// cursor.
//
// Why an explicit session on one client: MongoDB requires every getMore to carry
// the logical session id ("lsid") of the command that opened the cursor, and the
// driver adds the lsid of its own choosing to every command (an implicit session
// from the pool that all clients share, whatever the command already holds), unless
// the command runs in an explicit session. An explicit session belongs to the
// client that started it, so a cursor's commands all go through that client; the
// client is free for any other operation between them.
#include <algorithm>
#include <thread>

#include "store/session.h"

namespace vandrel::store {
namespace {

constexpr auto kClientPollMin = std::chrono::microseconds(200);
constexpr auto kClientPollMax = std::chrono::milliseconds(10);
constexpr std::string_view kDisconnected = "client is disconnected";

}  // namespace

bool is_network_failure(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_STREAM ||
         (error.domain == MONGOC_ERROR_PROTOCOL && error.code == MONGOC_ERROR_PROTOCOL_INVALID_REPLY);
}

std::uint32_t attempt_server_id(const Attempt& attempt) {
  bson_iter_t field;
  if (bson_iter_init_find(&field, attempt.options, "serverId") && BSON_ITER_HOLDS_INT32(&field)) {
    return static_cast<std::uint32_t>(bson_iter_int32(&field));
  }
  return 0;
}

mongoc_client_t* Session::take_from_shelf(mongoc_client_t* wanted) {
  std::lock_guard lock(shelf_mutex_);
  if (shelf_.empty()) return nullptr;
  if (!wanted) {
    mongoc_client_t* client = shelf_.front();
    shelf_.pop_front();
    return client;
  }
  const auto found = std::find(shelf_.begin(), shelf_.end(), wanted);
  if (found == shelf_.end()) return nullptr;
  shelf_.erase(found);
  return wanted;
}

Result<ClientLease> Session::checkout_client(mongoc_client_t* wanted, const Scope& scope, const Deadline& deadline) {
  auto wait = kClientPollMin;
  for (;;) {
    // Counted before the flag is read, as in checkout.
    clients_out_.fetch_add(1, std::memory_order_acq_rel);
    if (disconnected_.load(std::memory_order_acquire)) {
      clients_out_.fetch_sub(1, std::memory_order_acq_rel);
      return Error{std::string(kDisconnected)};
    }
    if (take_from_shelf(wanted)) return ClientLease(pool_.get(), wanted, on_client_returned, this);
    clients_out_.fetch_sub(1, std::memory_order_acq_rel);
    if (auto ended = scope.ended()) return Error{"connection pool wait: " + std::string(*ended)};
    if (deadline.at && Clock::now() >= *deadline.at) {
      return Error{"connection pool wait: " + std::string(Scope::kDeadlineExceeded)};
    }
    std::this_thread::sleep_for(wait);
    wait = std::min<std::chrono::microseconds>(wait * 2, kClientPollMax);
  }
}

void Session::return_shelved_clients() {
  std::lock_guard lock(shelf_mutex_);
  if (!pool_) return;
  for (mongoc_client_t* client : shelf_) mongoc_client_pool_push(pool_.get(), client);
  shelf_.clear();
}

std::optional<ServerCommandFailure> Session::run_on_client(const Scope& scope, mongoc_client_t* client,
                                                           mongoc_client_session_t* client_session,
                                                           std::uint32_t server_id, const char* database,
                                                           const bson_t* command, Bson& reply) {
  auto lease = checkout_client(client, scope, deadline_for(scope));
  if (!lease) return ServerCommandFailure{lease.error()};
  Bson options;
  bson_error_t error;
  BSON_APPEND_INT32(options.get(), "serverId", static_cast<std::int32_t>(server_id));
  if (!mongoc_client_session_append(client_session, options.get(), &error)) {
    return ServerCommandFailure{Error{error.message}};
  }
  // Not a read command of the driver's: it is not retried. The read preference is
  // the one the cursor was opened with.
  if (mongoc_client_command_with_opts(lease->get(), database, command, mongoc_client_get_read_prefs(lease->get()),
                                      options.get(), reply.get(), &error)) {
    return std::nullopt;
  }
  ServerCommandFailure failure{Error{error.message}};
  failure.sent = true;
  failure.network = is_network_failure(error);
  if (error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_QUERY) failure.code = error.code;
  failure.retryable = attempt_failure(error, reply.get()).retryable;
  return failure;
}

void Session::end_client_session(mongoc_client_t* client, ClientSessionHandle client_session) {
  if (!client_session) return;
  const Scope::Ptr scope = Scope::root();
  auto lease = checkout_client(client, *scope, deadline_for(*scope));
  if (!lease) {
    // The client may be gone with the pool, or still busy at the end of the wait:
    // the session is left to end with the process rather than touched.
    (void)client_session.release();
    return;
  }
  client_session.reset();
}

}  // namespace vandrel::store
