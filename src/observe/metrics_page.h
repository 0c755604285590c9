// The metrics page: GET /metrics on a listener of its own, served by the HTTP
// server library on a thread of its own, beside the file service and sharing
// nothing with its listener; its own requests are not counted.
//
// The same listener answers the liveness page, GET /live: 200 while the process
// serves, without touching the database, so that a probe of it restarts a
// process that has stopped answering but never one whose database is away for
// a while (the main listener's /ping says that).
#pragma once

#include <memory>

#include "http/listener.h"
#include "observe/metrics.h"

namespace vandrel::observe {

// The content type of the text exposition format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
// The liveness page's body.
inline constexpr std::string_view kLiveBody = "live";

// Serves `metrics` and the liveness page on `listener` until the process ends. A listener that fails
// later (not a temporary shortage) is logged, and the page is no longer served.
void serve_metrics_page(http::Listener listener, std::shared_ptr<const Metrics> metrics);

}  // namespace vandrel::observe
