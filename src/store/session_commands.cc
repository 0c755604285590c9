// The session's commands sent to one given server: the chunks cursor's getMore and
// killCursors, which must reach the server that holds the cursor, and the
// "endSessions" of the program's own logical session ids at disconnect.
//
// They go through `mongoc_client_command_simple_with_server_id`, which sends a
// command as it stands on any pooled client: an "lsid" already in the command is
// sent unchanged, so a cursor keeps its own session from one client to the next.
#include <algorithm>
#include <cstddef>

#include "store/session.h"

namespace vandrel::store {
namespace {

// The most session ids that one "endSessions" may name.
constexpr std::size_t kEndSessionsBatch = 10000;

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

std::optional<std::int64_t> attempt_max_time_ms(const Attempt& attempt) {
  bson_iter_t field;
  if (bson_iter_init_find(&field, attempt.options, "maxTimeMS") && BSON_ITER_HOLDS_INT64(&field)) {
    return bson_iter_int64(&field);
  }
  return std::nullopt;
}

std::optional<ServerCommandFailure> Session::run_on_server(const Scope& scope, std::uint32_t server_id,
                                                           const char* database, const bson_t* command, Bson& reply) {
  auto client = checkout(scope, deadline_for(scope));
  if (!client) return ServerCommandFailure{client.error()};
  bson_error_t error;
  if (mongoc_client_command_simple_with_server_id(client->get(), database, command,
                                                  mongoc_client_get_read_prefs(client->get()), server_id, reply.get(),
                                                  &error)) {
    return std::nullopt;
  }
  ServerCommandFailure failure{Error{error.message}};
  failure.sent = true;
  failure.network = is_network_failure(error);
  if (error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_QUERY) failure.code = error.code;
  failure.retryable = attempt_failure(error, reply.get()).retryable;
  return failure;
}

void Session::end_session_ids(const Scope& scope) {
  const std::vector<SessionId> ids = session_ids_.take_all();
  if (ids.empty() || scope.done()) return;
  ClientLease client(pool_.get(), mongoc_client_pool_try_pop(pool_.get()), nullptr, nullptr);
  if (!client) return;
  auto server = select_server(client, scope, deadline_for(scope));
  if (!server) return;
  const auto server_id = mongoc_server_description_id(server->get());
  for (std::size_t first = 0; first < ids.size() && !scope.done(); first += kEndSessionsBatch) {
    Bson command, reply;
    bson_t list;
    BSON_APPEND_ARRAY_BEGIN(command.get(), "endSessions", &list);
    const std::size_t end = std::min(ids.size(), first + kEndSessionsBatch);
    for (std::size_t i = first; i < end; ++i) {
      const std::string key = std::to_string(i - first);
      bson_t entry;
      bson_append_document_begin(&list, key.c_str(), -1, &entry);
      bson_append_binary(&entry, "id", 2, BSON_SUBTYPE_UUID, ids[i].uuid.data(),
                         static_cast<std::uint32_t>(ids[i].uuid.size()));
      bson_append_document_end(&list, &entry);
    }
    bson_append_array_end(command.get(), &list);
    bson_error_t error;
    // The outcome is not reported: a server forgets unused sessions by itself.
    (void)mongoc_client_command_simple_with_server_id(client.get(), "admin", command.get(),
                                                      mongoc_client_get_read_prefs(client.get()), server_id,
                                                      reply.get(), &error);
  }
}

}  // namespace vandrel::store
