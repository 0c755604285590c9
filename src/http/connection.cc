// The read timeout covers a request's head and body, and it is also the idle
// wait between requests. A connection that ends or times out while a head is
// being read is closed without a word; a head that fails the checks gets the
// server's own refusal and the connection closes. Once the drain's stop has
// begun, a connection closes instead of waiting for a next request, and one
// whose idle wait the stop ended is not answered.
#include "http/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <variant>

#include "http/close_watch.h"
#include "http/connection_reader.h"
#include "http/connection_writer.h"
#include "http/exchange.h"
#include "http/handler_abort.h"
#include "http/head_reader.h"
#include "http/refusal.h"
#include "http/request_head.h"

namespace vandrel::http {
namespace {

using Clock = ConnectionReader::Clock;

constexpr std::chrono::seconds kReadTimeout{60};
// How long a closing connection whose client may still be sending waits after
// its last answer before it closes, so that the client reads that answer
// before the reset that closing with unread bytes causes.
constexpr std::chrono::milliseconds kLingerDelay{500};
// The idle wait ends when this many bytes of the next request are there.
constexpr std::size_t kIdlePeekBytes = 4;
// After a POST, this many leading bytes are looked at for stray line ends.
constexpr std::size_t kBlankLinePeekBytes = 4;

class Connection {
 public:
  Connection(int fd, Scope::Ptr scope, std::shared_ptr<const Router> router, std::string remote_address,
             ConnectionDrain drain, const ServerOptions& options)
      : fd_(fd),
        scope_(std::move(scope)),
        router_(std::move(router)),
        remote_address_(std::move(remote_address)),
        reader_(fd),
        writer_(fd, options.write_timeout, [scope = scope_] { scope->cancel(); }),
        watch_(CloseWatch::shared().watch(fd, scope_)),
        drain_(std::move(drain)),
        observer_(options.observer) {
    if (observer_) observer_->connection_opened();
  }

  ~Connection() {
    if (observer_) observer_->connection_closed();
    scope_->cancel();
    CloseWatch::shared().unwatch(watch_);
    drain_.drain->leave(drain_.ticket);
    ::close(fd_);
  }

  void serve();

 private:
  bool serve_request();
  void skip_blank_lines(Clock::time_point deadline);
  // Answers with the server's own refusal, and tells the observer of it with
  // `request_line`, the refused head's first line as far as it came.
  void refuse(const Refusal& refusal, std::string_view request_line);
  void linger();

  int fd_;
  Scope::Ptr scope_;
  std::shared_ptr<const Router> router_;
  std::string remote_address_;
  ConnectionReader reader_;
  ConnectionWriter writer_;
  CloseWatch::Ticket watch_;
  ConnectionDrain drain_;
  std::shared_ptr<ServerObserver> observer_;
  std::string last_method_;
  // When the request being read began to arrive.
  std::chrono::system_clock::time_point started_;
  Clock::time_point started_steady_;
};

// The first line of a head's bytes, at most this long, for the record of a refusal.
constexpr std::size_t kRefusedLineLength = 1024;

std::string_view first_line(std::string_view head) {
  head = head.substr(0, kRefusedLineLength);
  return head.substr(0, head.find_first_of("\r\n"));
}

void Connection::serve() {
  while (serve_request()) {
    if (!drain_.drain->finish_request(drain_.ticket)) return;
    if (reader_.fill_to(kIdlePeekBytes, Clock::now() + kReadTimeout) != ConnectionReader::Fill::kData) return;
  }
}

// Reads one request and answers it. Returns whether the connection stays open.
bool Connection::serve_request() {
  started_steady_ = Clock::now();
  started_ = std::chrono::system_clock::now();
  const Clock::time_point deadline = started_steady_ + kReadTimeout;
  // Some old clients end a POST body with an extra line end that no length counts.
  if (last_method_ == "POST") skip_blank_lines(deadline);

  const HeadBytes head_bytes = read_head_bytes(reader_, deadline);
  if (head_bytes.end == HeadBytes::End::kEnded) return false;
  if (!drain_.drain->start_request(drain_.ticket)) return false;
  if (head_bytes.end == HeadBytes::End::kTooLarge) {
    refuse(Refusal{431, ""}, first_line(reader_.buffered()));
    linger();
    return false;
  }
  if (head_bytes.end == HeadBytes::End::kMalformed) {
    refuse(Refusal{400, ""}, first_line(reader_.buffered()));
    return false;
  }
  auto parsed = parse_request_head(reader_.buffered().substr(0, head_bytes.length));
  if (const Refusal* refusal = std::get_if<Refusal>(&parsed)) {
    refuse(*refusal, first_line(reader_.buffered().substr(0, head_bytes.length)));
    return false;
  }
  reader_.consume(head_bytes.length);
  RequestHead& head = std::get<RequestHead>(parsed);
  last_method_ = head.method;

  const ConnectionParts parts{reader_, writer_,      scope_,   watch_,         *router_,
                              remote_address_, observer_.get(), started_, started_steady_};
  switch (Exchange::run(parts, std::move(head), deadline)) {
    case Exchange::After::kNextRequest:
      return true;
    case Exchange::After::kLingeringClose:
      linger();
      return false;
    case Exchange::After::kClose:
      return false;
  }
  return false;
}

void Connection::skip_blank_lines(Clock::time_point deadline) {
  (void)reader_.fill_to(kBlankLinePeekBytes, deadline);
  const std::string_view start = reader_.buffered().substr(0, kBlankLinePeekBytes);
  std::size_t blanks = 0;
  while (blanks < start.size() && (start[blanks] == '\r' || start[blanks] == '\n')) ++blanks;
  reader_.consume(blanks);
}

void Connection::refuse(const Refusal& refusal, std::string_view request_line) {
  const std::string answer = refusal_answer(refusal);
  if (writer_.write({answer})) (void)writer_.flush();
  if (!observer_) return;
  ExchangeRecord record;
  record.remote_address = remote_address_;
  record.started = started_;
  record.took = Clock::now() - started_steady_;
  record.request_line = request_line;
  record.status = writer_.failure() ? 0 : refusal.status;
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (!writer_.failure() && head_end != std::string::npos) record.body_bytes = answer.size() - head_end - 4;
  observer_->exchange_ended(record);
}

// Ends the sending side, so that the client sees the end of the answer, and
// waits a little before the connection is closed.
void Connection::linger() {
  (void)writer_.flush();
  ::shutdown(fd_, SHUT_WR);
  std::this_thread::sleep_for(kLingerDelay);
}

}  // namespace

void serve_connection(int fd, Scope::Ptr scope, std::shared_ptr<const Router> router, std::string remote_address,
                      ConnectionDrain drain, ServerOptions options) {
  Connection connection(fd, std::move(scope), std::move(router), remote_address, std::move(drain), options);
  try {
    connection.serve();
  } catch (...) {
    // Handlers' failures are caught where they run; this is the last resort
    // for the server's own (out of memory, say), which end this connection only.
    log_panic(remote_address, std::current_exception());
  }
}

}  // namespace vandrel::http
