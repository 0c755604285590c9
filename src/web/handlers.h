// The two handlers of the router: the health check on "/ping" and the file handler
// on every other path, which reads through the file service built at start-up.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/handler_abort.h"
#include "http/request.h"
#include "http/response.h"
#include "web/file_service.h"

namespace vandrel::web {

// Handlers speak the HTTP library's request and answer, and end a request by its abort.
using http::abort_request;
using http::Request;
using http::Response;

// The one method that both routes answer; a 405 names it in Allow, as HTTP requires.
inline constexpr std::string_view kAllowedMethods = "GET";

void handlerPing(Response& response, Request& request);
void handlerFile(const FileService& service, Response& response, Request& request);

// File deliveries whose body is being sent now.
std::int64_t deliveries_in_progress();
// File deliveries so far that met a damaged file: a chunk missing, out of place or of
// the wrong size.
std::int64_t damaged_deliveries();

}  // namespace vandrel::web
