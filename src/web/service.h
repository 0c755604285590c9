// src/web: the file service that this product is. It holds the handlers of its
// routes (the file delivery with its revalidation, the health check), the entity
// tag, and the wiring below, which registers the routes on the HTTP server of
// src/http and hands it the base scope with the database session. It may include
// src/common, src/store (the database and GridFS reads) and src/http; nothing
// here parses or frames HTTP messages, and nothing below src/app includes it.
//
// The HTTP service: the router with its two routes, the base scope that carries the
// database session, and serving on the listen address.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/drain.h"
#include "http/server_options.h"
#include "store/session/session.h"
#include "web/file_service.h"

namespace vandrel::web {

// The patterns of the service's routes: the files (a tree route, so it takes every
// path but /ping, and answers 404 for those that name no file) and the health check.
inline constexpr std::string_view kFileRoute = "/";
inline constexpr std::string_view kPingRoute = "/ping";
inline constexpr std::array<std::string_view, 2> kRoutePatterns = {kFileRoute, kPingRoute};

// Serves until the listener fails, and returns that failure, or until the stop of
// `drain` begins, and returns success (the requests in flight then go on; the
// caller waits for them with the drain). The file route reads through `files`.
Status run_service(const std::string& listen_address, std::shared_ptr<store::Session> session,
                   std::shared_ptr<const FileService> files, std::shared_ptr<http::Drain> drain,
                   const http::ServerOptions& options = {});

}  // namespace vandrel::web
