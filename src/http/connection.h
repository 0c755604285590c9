// Serving one accepted connection: request after request, each under the read
// timeout, until the client or an answer ends the connection.
#pragma once

#include <memory>
#include <string>

#include "common/scope.h"
#include "http/router.h"
#include "http/server_options.h"

namespace vandrel::http {

// Serves the connection on `fd` (non-blocking, connected to `remote_address`)
// on the calling thread, and closes it. `scope` is the connection scope; it is
// cancelled when the service of the connection ends.
void serve_connection(int fd, Scope::Ptr scope, std::shared_ptr<const Router> router, std::string remote_address,
                      ServerOptions options);

}  // namespace vandrel::http
