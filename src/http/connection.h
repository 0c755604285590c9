// Serving one accepted connection from its event loop: request after request,
// each under the read timeout, until the client or an answer ends the
// connection. The loop reads, sends and watches the socket; a worker of the
// pool runs each request's handler, and each next part of a body from a source.
#pragma once

#include <memory>
#include <string>

#include "common/scope.h"
#include "http/drain.h"
#include "http/event_loop.h"
#include "http/router.h"
#include "http/server_options.h"

namespace vandrel::http {

// The drain that registered a connection, and its ticket there.
struct ConnectionDrain {
  std::shared_ptr<Drain> drain;
  Drain::Ticket ticket;
};

// Serves the connection on `fd` (non-blocking, connected to `remote_address`)
// from `loop` and the worker pool, and closes it when its service ends; returns at
// once. `scope` is the connection scope; it is
// cancelled when the service of the connection ends. The connection tells its
// drain when it starts and finishes a request, leaves it before it closes the
// socket, and closes when the drain's stop has begun rather than wait for a next
// request. `options` give its limits.
void start_connection(EventLoop& loop, int fd, Scope::Ptr scope, std::shared_ptr<const Router> router, std::string remote_address,
                      ConnectionDrain drain, ServerOptions options);

}  // namespace vandrel::http
