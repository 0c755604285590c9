// One exchange on a connection: a request whose head was accepted, its
// handler, and its answer.
#pragma once

#include <chrono>
#include <string>

#include "common/scope.h"
#include "http/close_watch.h"
#include "http/connection_reader.h"
#include "http/connection_writer.h"
#include "http/request_head.h"
#include "http/router.h"
#include "http/server_observer.h"

namespace vandrel::http {

// The parts of a connection that an exchange uses.
struct ConnectionParts {
  ConnectionReader& reader;
  ConnectionWriter& writer;
  const Scope::Ptr& scope;  // the connection scope
  CloseWatch::Ticket watch;  // the connection's close watch
  const Router& router;
  const std::string& remote_address;
  ServerObserver* observer;  // null when none is told of exchanges
  // When the request began to arrive, by the wall clock and by the steady one.
  std::chrono::system_clock::time_point started;
  std::chrono::steady_clock::time_point started_steady;
};

class Exchange {
 public:
  // What the connection does next.
  enum class After {
    kNextRequest,     // wait for the next request
    kClose,           // close the connection
    kLingeringClose,  // close after letting the client read the answer: request bytes are left unread
  };

  // Answers the request of `head`, whose body (if any) must be read before
  // `deadline`: the 417 for an unmet expectation, or the router's answer with
  // the close watch running while the handler does. The observer, if any, is
  // told of the exchange when its answer is done.
  static After run(const ConnectionParts& connection, RequestHead head, ConnectionReader::Clock::time_point deadline);
};

}  // namespace vandrel::http
