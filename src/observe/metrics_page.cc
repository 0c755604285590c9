#include "observe/metrics_page.h"

#include <thread>

#include "common/scope.h"
#include "http/router.h"
#include "http/server.h"
#include "http/server_log.h"

namespace vandrel::observe {
namespace {

// Whether `request` may be answered: GET and HEAD (a HEAD's body is left out by
// the server); any other method gets 405.
bool readable(http::Response& response, const http::Request& request) {
  if (request.method == "GET" || request.method == "HEAD") return true;
  response.set_header("Allow", "GET, HEAD");
  response.set_status(405);
  return false;
}

void send_text(http::Response& response, std::string_view content_type, std::string_view text) {
  response.set_header("Content-Type", content_type);
  response.set_header("Content-Length", std::to_string(text.size()));
  response.write(text);
}

}  // namespace

void serve_metrics_page(http::Listener listener, std::shared_ptr<const Metrics> metrics) {
  http::Router router;
  router.handle("/metrics", [metrics](http::Response& response, http::Request& request) {
    if (readable(response, request)) send_text(response, kMetricsContentType, metrics->page());
  });
  // It sends no command and waits on nothing, so it answers while the database
  // is away; it needs only a worker of the brief requests' lane, which the
  // openings and deliveries of files never take.
  router.handle("/live", [](http::Response& response, http::Request& request) {
    if (readable(response, request)) send_text(response, "text/plain", kLiveBody);
  });
  std::thread([listener = std::move(listener), router = std::move(router)]() mutable {
    const Error ended = http::serve(listener, Scope::root(), router);
    http::server_log("metrics: " + ended.message + "; the metrics page is no longer served");
  }).detach();
}

}  // namespace vandrel::observe
