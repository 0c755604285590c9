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

// Serves the connection on `fd` (non-blocking, connected to `remote_address`)
// from `loop` and the worker pool, and closes it when its service ends; returns at
// once. `scope` is the connection scope; it is
// cancelled when the service of the connection ends. The connection has entered
// `drain`, and leaves it before it closes the socket; it closes when the drain's
// stop has begun rather than wait for a next request. `options` give its limits.
void start_connection(EventLoop& loop, int fd, Scope::Ptr scope, std::shared_ptr<const Router> router, std::string remote_address,
                      std::shared_ptr<Drain> drain, ServerOptions options);

// Which of a drain's connections its stop shuts.
enum class DrainStop {
  kIdle,  // those that wait for a request, or read its head
  kAll,   // every one, its answer cut where it is
};
// Has every loop shut the connections of `drain` that `which` names. Any thread.
void stop_connections(const std::weak_ptr<Drain>& drain, DrainStop which);

}  // namespace vandrel::http
