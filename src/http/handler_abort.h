// The handler abort: the one way a handler ends its request without an answer.
// The connection that runs the handler catches it, logs the message with the
// call trace taken where the abort was raised, and closes the connection.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace vandrel::http {

// At most this many bytes of call trace are kept for the log line.
inline constexpr std::size_t kCallTraceLimit = 65536;

// The trace of the calling thread's frames, one per line, at most
// kCallTraceLimit bytes.
std::string call_trace();

class HandlerAbort : public std::exception {
 public:
  // Takes the call trace of the thread that makes it.
  explicit HandlerAbort(std::string message);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::string& trace() const { return trace_; }

 private:
  std::string message_;
  std::string trace_;
};

// Ends the running handler: throws a HandlerAbort that carries `message`.
[[noreturn]] void abort_request(std::string message);

// Logs a failure that escaped a handler (or the service of a connection) as
// "http: panic serving <client address>: <message>" and the call trace: the
// trace a HandlerAbort carries, or for any other failure the calling thread's.
void log_panic(std::string_view remote_address, std::exception_ptr escaped);

}  // namespace vandrel::http
