// The HTTP server: listens, accepts connections and serves each on a thread
// of its own, until accepting fails for a cause that is not temporary.
#pragma once

#include <string>

#include "common/result.h"
#include "common/scope.h"
#include "web/listener.h"
#include "web/router.h"

namespace vandrel::web {

// Serves until accepting fails for a cause that is not temporary (or listening
// fails); returns that failure's text. Each connection gets a connection scope
// derived from `base_scope`, and each request a request scope derived from
// that. The router is copied; connections still being served when serving
// ends go on with their copy.
vandrel::Error serve(const std::string& listen_address, vandrel::Scope::Ptr base_scope, const Router& router);

// The same on a listener opened beforehand (tests learn the bound port this way).
vandrel::Error serve(Listener& listener, vandrel::Scope::Ptr base_scope, const Router& router);

}  // namespace vandrel::web
