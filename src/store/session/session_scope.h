// Carrying the database session in scopes under the key "DB_SESSION", and the
// lookup that every handler makes.
#pragma once

#include <memory>
#include <string_view>

#include "common/result.h"
#include "common/scope.h"
#include "store/session/session.h"

namespace vandrel::store {

inline constexpr std::string_view kSessionKey = "DB_SESSION";

// A scope that carries `session` under "DB_SESSION" and is otherwise `parent`.
Scope::Ptr carry_session(Scope::Ptr parent, std::shared_ptr<Session> session);

// The session carried by `scope`. A scope without one, or with a value of another
// kind, is a failure that the caller turns into an abort. A scope that carries an
// empty session reference ends the process: "Session undefined" and exit status 255.
Result<std::shared_ptr<Session>> lookup_session(const Scope& scope);

}  // namespace vandrel::store
