#include "observe/metrics_page.h"

#include <thread>

#include "common/scope.h"
#include "http/router.h"
#include "http/server.h"
#include "http/server_log.h"

namespace vandrel::observe {

void serve_metrics_page(http::Listener listener, std::shared_ptr<const Metrics> metrics) {
  http::Router router;
  router.handle("/metrics", [metrics](http::Response& response, http::Request& request) {
    if (request.method != "GET" && request.method != "HEAD") {
      response.set_header("Allow", "GET, HEAD");
      response.set_status(405);
      return;
    }
    const std::string page = metrics->page();
    response.set_header("Content-Type", kMetricsContentType);
    response.set_header("Content-Length", std::to_string(page.size()));
    response.write(page);
  });
  std::thread([listener = std::move(listener), router = std::move(router)]() mutable {
    const Error ended = http::serve(listener, Scope::root(), router);
    http::server_log("metrics: " + ended.message + "; the metrics page is no longer served");
  }).detach();
}

}  // namespace vandrel::observe
