// The commands of a cursor that the program runs itself: its getMore and
// killCursors go through the client that holds the cursor's explicit session (taken
// for that command alone), to the server that holds the cursor.
//
// Why an explicit session on one client: MongoDB requires every getMore to carry
// the logical session id ("lsid") of the command that opened the cursor, and the
// driver adds the lsid of its own choosing to every command (an implicit session
// from the pool that all clients share, whatever the command already holds), unless
// the command runs in an explicit session. An explicit session belongs to the
// client that started it, so a cursor's commands all go through that client; the
// client is free for any other operation between them.
#include "store/session/session.h"

namespace vandrel::store {

std::uint32_t attempt_server_id(const Attempt& attempt) {
  bson_iter_t field;
  if (bson_iter_init_find(&field, attempt.options, "serverId") && BSON_ITER_HOLDS_INT32(&field)) {
    return static_cast<std::uint32_t>(bson_iter_int32(&field));
  }
  return 0;
}

std::optional<ServerCommandFailure> Session::run_on_client(const Scope& scope, mongoc_client_t* client,
                                                           mongoc_client_session_t* client_session,
                                                           std::uint32_t server_id, const char* database,
                                                           const bson_t* command, Bson& reply, bool bulk) {
  auto lease = checkout(scope, deadline_for(scope), client, bulk);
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
  auto lease = checkout(*scope, deadline_for(*scope), client);
  if (!lease) {
    // The client may be gone with the pool, or still busy at the end of the wait:
    // the session is left to end with the process rather than touched.
    (void)client_session.release();
    return;
  }
  client_session.reset();
}

}  // namespace vandrel::store
