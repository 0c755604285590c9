// The two handlers of the router: the health check on "/ping" and the file handler
// on every other path.
#pragma once

#include "web/request.h"
#include "web/response.h"

namespace vandrel::web {

void handlerPing(Response& response, Request& request);
void handlerFile(Response& response, Request& request);

}  // namespace vandrel::web
