// What a server's caller may choose about how its connections are served. The
// defaults are the server's own limits; tests shorten them to stay fast.
#pragma once

#include <chrono>
#include <memory>

#include "http/connection_writer.h"
#include "http/server_observer.h"

namespace vandrel::http {

struct ServerOptions {
  // How long each send of an answer may wait for the client to take a byte
  // before the connection is closed (see ConnectionWriter).
  std::chrono::milliseconds write_timeout = ConnectionWriter::kWriteTimeout;
  // Told of every connection and exchange; none by default.
  std::shared_ptr<ServerObserver> observer;
};

}  // namespace vandrel::http
