// src/http: an HTTP/1.x server library that knows no application. It listens,
// reads and checks requests (head, body framing, limits and timeouts), routes
// them by path to handlers registered on a Router, completes and frames their
// answers, and gives the server's own refusals. It may include src/common and
// Boost.Beast (for parsing) only: never src/store, src/web or src/app, and
// nothing of MongoDB, GridFS or this product's routes; any handler can be
// served by it.
//
// The HTTP server: listens, accepts connections and serves them from the event
// loops (event_loop.h) and the worker pool (worker_pool.h), until accepting fails
// for a cause that is not temporary or its drain stops it.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "common/scope.h"
#include "http/drain.h"
#include "http/listener.h"
#include "http/router.h"
#include "http/server_options.h"

namespace vandrel::http {

// Serves until the stop of `drain` begins, and returns success (the listening
// socket is then shut; connections still open finish as the drain describes, and
// drain.wait_for_connections() waits for them), or until accepting fails for a
// cause that is not temporary (or listening fails), and returns that failure's
// text. A stop that began before serving returns at once. Otherwise as below.
vandrel::Status serve(const std::string& listen_address, vandrel::Scope::Ptr base_scope, const Router& router,
                      std::shared_ptr<Drain> drain, const ServerOptions& options = {});
vandrel::Status serve(Listener& listener, vandrel::Scope::Ptr base_scope, const Router& router,
                      std::shared_ptr<Drain> drain, const ServerOptions& options = {});

// Serves until accepting fails for a cause that is not temporary (or listening
// fails); returns that failure's text. Each connection gets a connection scope
// derived from `base_scope`, and each request a request scope derived from
// that. The router is copied; connections still being served when serving
// ends go on with their copy.
vandrel::Error serve(const std::string& listen_address, vandrel::Scope::Ptr base_scope, const Router& router);

// The same on a listener opened beforehand (tests learn the bound port this way),
// with `options` in place of the server's own limits where given.
vandrel::Error serve(Listener& listener, vandrel::Scope::Ptr base_scope, const Router& router,
                     const ServerOptions& options = {});

}  // namespace vandrel::http
