// What a server tells an observer of its work (an access log, metrics): each
// connection's opening and closing, and each exchange when its answer is done.
// The calls come on the connections' threads, so an observer must be safe for
// any number of threads at once, and quick: the connection waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vandrel::http {

// Why an answer's body ended before the length it declared (kNone: it did not).
enum class BodyCut {
  kNone,
  kSource,  // the answer's own bytes ran out: its handler or body source ended or failed early
  kClient,  // the connection failed: the client went away or took no bytes within the write timeout
  kDrain,   // the end of a graceful stop's drain shut the connection
};

// One request and its answer, as the server saw them. The views last for the
// call only.
struct ExchangeRecord {
  std::string_view remote_address;  // the client's "ip:port"
  // When the request began to arrive (the connection's reading of its head), by
  // the wall clock, and how long it took from then to the end of the answer.
  std::chrono::system_clock::time_point started;
  std::chrono::steady_clock::duration took{};
  // "GET /a/b HTTP/1.1" for a request whose head was read; for one refused as
  // malformed, its first line as far as it came.
  std::string_view request_line;
  // The status sent, or 0 when no answer went out (a handler's failure closed
  // the connection before the answer began).
  int status = 0;
  // Body bytes handed to the connection (its last 4 KiB may still have been lost
  // when the client went away).
  std::uint64_t body_bytes = 0;
  std::string_view referer;     // empty when the request has none
  std::string_view user_agent;  // empty when the request has none
  // The pattern of the route whose handler answered; empty when none did (the
  // server's refusals, a redirect to the cleaned path, a path no route matches).
  std::string_view route;
  // Whether the body fell short of its declared length, and why.
  BodyCut cut = BodyCut::kNone;
};

class ServerObserver {
 public:
  virtual ~ServerObserver() = default;
  virtual void connection_opened() {}
  virtual void connection_closed() {}
  virtual void exchange_ended(const ExchangeRecord& /*exchange*/) {}
};

}  // namespace vandrel::http
