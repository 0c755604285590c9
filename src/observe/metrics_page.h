// The metrics page: GET /metrics on a listener of its own, served by the HTTP
// server library on a thread of its own, beside the file service and sharing
// nothing with its listener; its own requests are not counted.
#pragma once

#include <memory>

#include "http/listener.h"
#include "observe/metrics.h"

namespace vandrel::observe {

// The content type of the text exposition format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Serves `metrics` on `listener` until the process ends. A listener that fails
// later (not a temporary shortage) is logged, and the page is no longer served.
void serve_metrics_page(http::Listener listener, std::shared_ptr<const Metrics> metrics);

}  // namespace vandrel::observe
