// The HTTP service: the router with its two routes, the base scope that carries the
// database session, and serving on the listen address.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "store/session.h"

namespace vandrel::web {

// Serves until the listener fails; returns that failure.
Error run_service(const std::string& listen_address, std::shared_ptr<store::Session> session);

}  // namespace vandrel::web
