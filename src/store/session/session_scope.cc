#include "store/session/session_scope.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vandrel::store {

namespace {
constexpr int kExitSessionUndefined = 255;
}

Scope::Ptr carry_session(Scope::Ptr parent, std::shared_ptr<Session> session) {
  return Scope::with_value(std::move(parent), std::string(kSessionKey), std::move(session));
}

Result<std::shared_ptr<Session>> lookup_session(const Scope& scope) {
  const std::any* value = scope.value(kSessionKey);
  if (!value) return Error{"no database session in the request scope"};
  const auto* session = std::any_cast<std::shared_ptr<Session>>(value);
  if (!session) return Error{"the request scope's database session is of another kind"};
  if (!*session) {
    // Nothing else may run: no disconnect, no answer to this or any other request.
    std::fputs("Session undefined\n", stdout);
    std::fflush(stdout);
    std::_Exit(kExitSessionUndefined);
  }
  return *session;
}

}  // namespace vandrel::store
