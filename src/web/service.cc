#include "web/service.h"

#include "store/session/session_scope.h"
#include "web/handlers.h"
#include "web/work_classes.h"
#include "http/router.h"
#include "http/server.h"

namespace vandrel::web {

Status run_service(const std::string& listen_address, std::shared_ptr<store::Session> session,
                   std::shared_ptr<const FileService> files, std::shared_ptr<http::Drain> drain,
                   const http::ServerOptions& options) {
  http::WorkerPool::shared().set_classes(work_classes());
  http::Router router;
  auto file_handler = [files = std::move(files)](Response& response, Request& request) {
    handlerFile(*files, response, request);
  };
  router.handle(std::string(kFileRoute), std::move(file_handler), kFileRouteWork);
  router.handle(std::string(kPingRoute), handlerPing, kPingRouteWork);
  // The base scope has no deadline and is never cancelled: it carries nothing of the
  // start-up context, only the session.
  Scope::Ptr base = store::carry_session(Scope::root(), std::move(session));
  return http::serve(listen_address, std::move(base), router, std::move(drain), options);
}

}  // namespace vandrel::web
