// The health check: a live ping of the database through the session, answered
// "ack" (200) or "nak" (404). The cause of a failed ping is not shown anywhere.
#include "store/session/session_scope.h"
#include "http/handler_abort.h"
#include "web/handlers.h"

namespace vandrel::web {

void handlerPing(Response& response, Request& request) {
  if (request.method != "GET") {
    response.set_header("Allow", kAllowedMethods);
    response.set_status(405);
    return;
  }
  auto session = store::lookup_session(*request.scope);
  if (!session) abort_request(session.error().message);

  // Set before the ping, and the same whatever its outcome.
  response.set_header("Content-Type", "text/plain");
  response.set_header("Content-Length", "3");
  // The ping runs in the request scope: the operation timeout bounds it, and a client
  // that goes away cancels it.
  if (!(*session)->ping(*request.scope)) {
    response.set_status(404);
    response.write("nak");
    return;
  }
  response.write("ack");
}

}  // namespace vandrel::web
