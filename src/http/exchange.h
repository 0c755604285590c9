// One exchange on a connection: a request whose head was accepted, its
// handler, and its answer.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "common/scope.h"
#include "http/connection_reader.h"
#include "http/connection_writer.h"
#include "http/drain.h"
#include "http/request.h"
#include "http/request_body.h"
#include "http/request_head.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server_observer.h"

namespace vandrel::http {

// The parts of a connection that an exchange uses.
struct ConnectionParts {
  ConnectionReader& reader;
  ConnectionWriter& writer;
  const Scope::Ptr& scope;  // the connection scope
  const Router& router;
  const std::string& remote_address;
  ServerObserver* observer;  // null when none is told of exchanges
  // Whether the end of a drain shut the connection.
  const bool& cut_by_drain;
  // When the request began to arrive, by the wall clock and by the steady one.
  std::chrono::system_clock::time_point started;
  std::chrono::steady_clock::time_point started_steady;
};

// An exchange lives from its accepted head to the end of its answer: run() runs
// the handler; when the handler handed the rest of its body to a source, the
// connection calls send_next() until the body is done, each time once the
// client took the part before; conclude() ends it once the answer's bytes are
// out. Each step runs on the thread the connection gives it, one at a time.
class Exchange {
 public:
  // What the connection does next.
  enum class After {
    kNextRequest,     // wait for the next request
    kClose,           // close the connection
    kLingeringClose,  // close after letting the client read the answer: request bytes are left unread
  };

  // The exchange of the request of `head`, whose body (if any) must be read
  // before `deadline`, and which takes the route `routing`.
  Exchange(const ConnectionParts& connection, RequestHead head, ConnectionReader::Clock::time_point deadline,
           Routing routing);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Whether the request body is read before the handler runs: when its answer
  // drains it anyway, the connection's loop reads it as it comes, so that no
  // thread waits for the client meanwhile.
  bool reads_body_first() const { return reads_body_first_; }
  // Reads and drops what has come of that body, without waiting; returns whether
  // the reading is over (the body read, too long, faulty, or failed).
  bool read_body_arrived() { return body_.drain_arrived().has_value(); }
  // Whether part of the request body is still unread: a client that hangs up
  // then may only have stopped sending.
  bool body_remains() const { return body_.remains(); }

  // Answers the request: the 417 for an unmet expectation, or the router's answer.
  // Returns true when the rest of the body comes from a source.
  bool run();
  // Sends the next part of the body from its source; returns false when the
  // answer is complete (its last bytes may still wait in the writer).
  bool send_next();
  // The class of the worker pool's work that run() runs in.
  WorkerPool::ClassId request_class() const { return routing_.work().request; }
  // The class of the worker pool's work that the next send_next() runs in: the
  // request's for the first part (a client waits for the answer to start), the
  // route's next parts' for the others.
  WorkerPool::ClassId next_part_class() const {
    return first_part_sent() ? routing_.work().next_parts : routing_.work().request;
  }
  bool first_part_sent() const { return parts_sent_ > 0; }
  // Once the writer has sent every byte: tells the observer, if any, of the
  // exchange and says what the connection does next.
  After conclude();

 private:
  // What the answer's framing depends on in the request.
  static Response::Terms terms_for(const Request& request, const RequestHead& head, const RequestBody& body);
  // The handler is done, its body source included: completes the answer.
  void end_handler();

  const ConnectionParts connection_;
  const Routing routing_;
  std::size_t parts_sent_ = 0;
  const int major_;
  const int minor_;
  RequestBody body_;
  Request request_;
  const bool expectation_unmet_;
  Response response_;
  const bool reads_body_first_;
  std::exception_ptr escaped_;
};

}  // namespace vandrel::http
