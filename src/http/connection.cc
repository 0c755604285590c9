// The read timeout covers a request's head and body, and it is also the idle
// wait between requests. A connection that ends or times out while a head is
// being read is closed without a word; a head that fails the checks gets the
// server's own refusal and the connection closes. Once the drain's stop has
// begun, a connection closes instead of waiting for a next request, and one
// whose idle wait the stop ended is not answered.
//
// A connection lives in two places in turn, never in both:
//
//   on its event loop   waiting for the first bytes of a request (the idle wait), or
//                       for the rest of its head, read as they come, then parsed and
//                       routed once, which gives the class of its work; reading (and
//                       dropping) a request body that the answer drains, before the
//                       handler runs; waiting for a slow client to take the answer's
//                       parked bytes; lingering before it closes
//   on a worker         from a whole head (or one that cannot be) to the end of the
//                       answer: its handler, the answer's writes, each next part of a
//                       body sent from a source (in the route's class of next parts,
//                       each waiting its turn when others go first); then the next
//                       request, when its head is already there (the worker may be
//                       the loop's thread that handed the request on and kept it:
//                       see WorkerPool)
//
// Whoever holds it hands it to the other through a lock (the pool's queue, the
// loop's record of waits), so its state needs no lock of its own. It closes
// wherever the last of them lets it go.
#include "http/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "http/close_watch.h"
#include "http/connection_reader.h"
#include "http/connection_writer.h"
#include "http/exchange.h"
#include "http/handler_abort.h"
#include "http/head_reader.h"
#include "http/refusal.h"
#include "http/request_head.h"
#include "http/worker_pool.h"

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

class Connection final : public EventLoop::Waiter, public std::enable_shared_from_this<Connection> {
 public:
  Connection(EventLoop& loop, int fd, Scope::Ptr scope, std::shared_ptr<const Router> router,
             std::string remote_address, ConnectionDrain drain, const ServerOptions& options)
      : loop_(loop),
        fd_(fd),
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

  ~Connection() override {
    // An exchange cut short by a failure of the server's own ends before the socket closes.
    exchange_.reset();
    if (observer_) observer_->connection_closed();
    scope_->cancel();
    CloseWatch::shared().unwatch(watch_);
    drain_.drain->leave(drain_.ticket);
    ::close(fd_);
  }

  // Reads the first request.
  void start();
  void wait_ended(bool ready) override;

 private:
  // What the bytes read on the loop are for.
  enum class Phase {
    kIdle,        // the first kIdlePeekBytes of a next request
    kBlankLines,  // the bytes after a POST that may hold stray line ends
    kHead,        // the rest of a request head
    kBody,        // the body of the request whose exchange is open
  };

  // A request begins to arrive.
  void begin_request();
  // Reads what has come of the next request: returns its head when it is here
  // (or one that cannot be); otherwise the loop holds the connection until more
  // comes, or the connection ends.
  std::optional<HeadBytes> read_on();
  // Has a worker answer the request of `head`, if any, in the class of its route.
  void answer_on_worker(std::optional<HeadBytes> head);
  void answer_in_class(HeadBytes head, WorkerPool::ClassId work_class);
  // Has a worker go on with the answer in progress, in `work_class`.
  void go_on_in_class(WorkerPool::ClassId work_class);
  // Parses the whole head `head` and finds its route, once, for open_exchange();
  // returns the class of work that its request runs in.
  WorkerPool::ClassId route(const HeadBytes& head);
  // On a worker: answers the request whose head `head` describes (or runs the
  // open exchange, or goes on with the answer in progress), and the next ones as
  // long as their heads are here.
  void answer(std::optional<HeadBytes> head, bool run_opened = false);
  // Opens the exchange of the request of `head_bytes`; false when the connection ends.
  bool open_exchange(HeadBytes head_bytes);
  // Runs the open exchange's handler, unless the loop is to read the request
  // body first: false then.
  bool run_exchange();
  // On a worker: sends the answer on until the client must take bytes first
  // (the loop then waits for it), or until the answer is done: then reads on for
  // the next request, whose head it returns if it is here.
  std::optional<HeadBytes> go_on();
  // Has the loop wait for the socket to take the parked bytes.
  void wait_to_write();
  std::optional<HeadBytes> next_after(Exchange::After after);
  void skip_blank_lines();
  // Answers with the server's own refusal, and tells the observer of it with
  // `request_line`, the refused head's first line as far as it came.
  void refuse(const Refusal& refusal, std::string_view request_line);
  void linger();

  EventLoop& loop_;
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
  // The head of the request about to be answered, parsed, and its route.
  struct RoutedHead {
    std::variant<RequestHead, Refusal> parsed;
    Routing routing;
  };
  std::optional<RoutedHead> routed_;
  // The exchange in progress, from its head to the end of its answer.
  std::unique_ptr<Exchange> exchange_;
  WorkerPool::ClassId class_ = 0;  // of the work of the request being answered
  bool sending_ = false;  // its body comes from a source
  bool waiting_to_write_ = false;  // the loop waits for the socket to take parked bytes
  bool lingering_ = false;  // the loop holds the connection until it closes
  Phase phase_ = Phase::kHead;
  // When the wait of the phase ends, and whether it has.
  Clock::time_point deadline_;
  bool timed_out_ = false;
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

void Connection::start() {
  begin_request();
  // The head is read on the loop, even when it came with the connection: a thread
  // of the loop may then answer it without handing it on.
  loop_.wait_first(fd_, shared_from_this(), deadline_);
}

void Connection::answer_on_worker(std::optional<HeadBytes> head) {
  if (head) answer_in_class(*head, route(*head));
}

void Connection::answer_in_class(HeadBytes head, WorkerPool::ClassId work_class) {
  class_ = work_class;
  WorkerPool::shared().run([self = shared_from_this(), head] { self->answer(head); }, class_);
}

void Connection::go_on_in_class(WorkerPool::ClassId work_class) {
  class_ = work_class;
  WorkerPool::shared().run([self = shared_from_this()] { self->answer(std::nullopt); }, class_);
}

WorkerPool::ClassId Connection::route(const HeadBytes& head) {
  routed_.reset();
  // A head that cannot be is refused by the server itself.
  if (head.end != HeadBytes::End::kComplete) return Routing{}.work().request;
  auto parsed = parse_request_head(reader_.buffered().substr(0, head.length));
  const RequestHead* accepted = std::get_if<RequestHead>(&parsed);
  Routing routing = accepted ? router_->route(*accepted) : Routing{};
  routed_.emplace(RoutedHead{std::move(parsed), routing});
  return routing.work().request;
}

void Connection::begin_request() {
  started_steady_ = Clock::now();
  started_ = std::chrono::system_clock::now();
  deadline_ = started_steady_ + kReadTimeout;
  timed_out_ = false;
  // Some old clients end a POST body with an extra line end that no length counts.
  phase_ = last_method_ == "POST" ? Phase::kBlankLines : Phase::kHead;
}

void Connection::wait_ended(bool ready) {
  if (lingering_) return;
  if (waiting_to_write_) {
    waiting_to_write_ = false;
    // A wait with no sign from the socket fails the writer unless the client
    // still took bytes; either way the writer is parked no more, or waits again.
    (void)(ready ? writer_.resume() : writer_.check_progress());
    if (writer_.parked()) {
      wait_to_write();
    } else {
      go_on_in_class(sending_ ? exchange_->next_part_class() : class_);
    }
    return;
  }
  if (phase_ == Phase::kBody) {
    // The body's own deadline ends its reading.
    if (!exchange_->read_body_arrived()) {
      loop_.wait(fd_, shared_from_this(), deadline_);
      return;
    }
    WorkerPool::shared().run([self = shared_from_this()] { self->answer(std::nullopt, true); }, class_);
    return;
  }
  if (!ready) timed_out_ = true;
  answer_on_worker(read_on());
}

std::optional<HeadBytes> Connection::read_on() {
  for (;;) {
    std::size_t wanted = ConnectionReader::kReadBufferSize;
    switch (phase_) {
      case Phase::kIdle:
        if (reader_.buffered().size() >= kIdlePeekBytes) {
          begin_request();
          continue;
        }
        break;
      case Phase::kBlankLines:
        if (reader_.buffered().size() >= kBlankLinePeekBytes) {
          skip_blank_lines();
          continue;
        }
        break;
      case Phase::kHead: {
        const HeadBytes head = examine_head(reader_.buffered());
        if (head.end != HeadBytes::End::kIncomplete) return head;
        wanted = head.length;
        break;
      }
      case Phase::kBody:
        return std::nullopt;  // read by the exchange
    }
    const ConnectionReader::Fill received = reader_.receive(wanted);
    if (received == ConnectionReader::Fill::kData) continue;
    if (received == ConnectionReader::Fill::kPending && !timed_out_) {
      loop_.wait(fd_, shared_from_this(), deadline_);
      return std::nullopt;
    }
    // The client closed, the socket failed or the time is up: no more bytes come.
    // The stray line ends are looked for in what came, and the head in the rest.
    if (phase_ != Phase::kBlankLines) return std::nullopt;
    skip_blank_lines();
  }
}

void Connection::answer(std::optional<HeadBytes> head, bool run_opened) {
  try {
    // Requests whose heads are here already (pipelined, or sent while the answer
    // before went out) are answered in turn on this worker.
    for (;;) {
      if (head && !open_exchange(*head)) return;
      if ((head || run_opened) && !run_exchange()) return;
      run_opened = false;
      head = go_on();
      if (!head) return;
      // A next request whose class has no room, or that others would go before,
      // waits its turn, so that pipelining carries no request past its class's bound.
      const WorkerPool::ClassId next = route(*head);
      if (!WorkerPool::shared().go_on_as(next)) {
        answer_in_class(*head, next);
        return;
      }
      class_ = next;
    }
  } catch (...) {
    // Handlers' failures are caught where they run; this is the last resort
    // for the server's own (out of memory, say), which end this connection only.
    log_panic(remote_address_, std::current_exception());
  }
}

// Starts the exchange of the request whose head has been read, unless the head
// is refused or the drain's stop has begun. Returns whether it started.
bool Connection::open_exchange(HeadBytes head_bytes) {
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
  if (!routed_) (void)route(head_bytes);
  RoutedHead routed = std::move(*routed_);
  routed_.reset();
  auto& parsed = routed.parsed;
  if (const Refusal* refusal = std::get_if<Refusal>(&parsed)) {
    refuse(*refusal, first_line(reader_.buffered().substr(0, head_bytes.length)));
    return false;
  }
  reader_.consume(head_bytes.length);
  // A delivery may last long: its connection holds no read buffer meanwhile,
  // unless bytes of a body or a next request are in it.
  reader_.release_when_empty();
  RequestHead& head = std::get<RequestHead>(parsed);
  last_method_ = head.method;

  const ConnectionParts parts{reader_,         writer_,         scope_,   watch_,          *router_,
                              remote_address_, observer_.get(), *drain_.drain, drain_.ticket, started_,
                              started_steady_};
  exchange_ = std::make_unique<Exchange>(parts, std::move(head), deadline_, routed.routing);
  return true;
}

bool Connection::run_exchange() {
  if (exchange_->reads_body_first() && !exchange_->read_body_arrived()) {
    phase_ = Phase::kBody;
    loop_.wait(fd_, shared_from_this(), deadline_);
    return false;
  }
  sending_ = exchange_->run();
  return true;
}

std::optional<HeadBytes> Connection::go_on() {
  bool sent_here = false;  // a part went out on this turn
  while (!writer_.parked()) {
    if (sending_) {
      // After a part, the next one waits its turn in its class when others would go first.
      if (const WorkerPool::ClassId part = exchange_->next_part_class();
          sent_here && !WorkerPool::shared().go_on_as(part)) {
        go_on_in_class(part);
        return std::nullopt;
      }
      sending_ = exchange_->send_next();
      sent_here = true;
      continue;
    }
    const Exchange::After after = exchange_->conclude();
    exchange_.reset();
    return next_after(after);
  }
  wait_to_write();
  return std::nullopt;
}

void Connection::wait_to_write() {
  waiting_to_write_ = true;
  loop_.wait(fd_, shared_from_this(), Clock::now() + writer_.write_timeout(), EventLoop::Ready::kToWrite);
}

std::optional<HeadBytes> Connection::next_after(Exchange::After after) {
  switch (after) {
    case Exchange::After::kNextRequest:
      break;
    case Exchange::After::kLingeringClose:
      linger();
      return std::nullopt;
    case Exchange::After::kClose:
      return std::nullopt;
  }
  if (!drain_.drain->finish_request(drain_.ticket)) return std::nullopt;
  reader_.release_when_empty();
  writer_.release_when_empty();
  phase_ = Phase::kIdle;
  deadline_ = Clock::now() + kReadTimeout;
  timed_out_ = false;
  return read_on();
}

// Drops the line ends among the first kBlankLinePeekBytes bytes, and goes on
// to the head.
void Connection::skip_blank_lines() {
  const std::string_view start = reader_.buffered().substr(0, kBlankLinePeekBytes);
  std::size_t blanks = 0;
  while (blanks < start.size() && (start[blanks] == '\r' || start[blanks] == '\n')) ++blanks;
  reader_.consume(blanks);
  phase_ = Phase::kHead;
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
// leaves the connection to its loop for a little while before it closes.
void Connection::linger() {
  (void)writer_.flush();
  ::shutdown(fd_, SHUT_WR);
  lingering_ = true;
  loop_.wait(-1, shared_from_this(), Clock::now() + kLingerDelay);
}

}  // namespace

void start_connection(EventLoop& loop, int fd, Scope::Ptr scope, std::shared_ptr<const Router> router,
                      std::string remote_address, ConnectionDrain drain, ServerOptions options) {
  auto connection = std::make_shared<Connection>(loop, fd, std::move(scope), std::move(router),
                                                 std::move(remote_address), std::move(drain), options);
  connection->start();
}

}  // namespace vandrel::http
