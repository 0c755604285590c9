// Serving one accepted connection: request after request, each under the read
// timeout, until the client or an answer ends the connection.
#pragma once

#include <memory>
#include <string>

#include "common/scope.h"
#include "http/drain.h"
#include "http/router.h"
#include "http/server_options.h"

namespace vandrel::http {

// The drain that registered a connection, and its ticket there.
struct ConnectionDrain {
  std::shared_ptr<Drain> drain;
  Drain::Ticket ticket;
};

// Serves the connection on `fd` (non-blocking, connected to `remote_address`)
// on the calling thread, and closes it. `scope` is the connection scope; it is
// cancelled when the service of the connection ends. The connection tells its
// drain when it starts and finishes a request, leaves it before it closes the
// socket, and closes when the drain's stop has begun rather than wait for a next
// request. `options` give its limits.
void serve_connection(int fd, Scope::Ptr scope, std::shared_ptr<const Router> router, std::string remote_address,
                      ConnectionDrain drain, ServerOptions options);

}  // namespace vandrel::http
