// A connection is one state machine, run on its loop's thread. Its states, in the
// order a request goes through them:
//
//   kIdle        waiting for the first bytes of a next request (the idle wait)
//   kBlankLines  after a POST: the first bytes, which may hold stray line ends
//   kHead        reading the rest of a request head, then parsed and routed once,
//                which gives the class of the worker pool's work its request runs in
//   kBody        reading (and dropping) the request body that the answer drains
//   kHandler     a worker runs the handler, into the answer's outbound bytes
//   kWorkerWaits the worker waits while the loop sends what it wrote (a handler
//                that writes a large body itself), then goes back to its state
//   kSending     the loop sends the outbound bytes as the socket takes them
//   kNextPart    a worker makes the next part of the body from its source, in the
//                route's class of next parts
//   kRefusing    the loop sends the server's own refusal of a head
//   kLingering   the sending side is shut; the loop waits a little, then closes
//   kClosed      the loop let go of it; it closes when the last hold goes
//
// In kHandler and kNextPart the worker alone touches the exchange and the
// outbound bytes; it posts the connection back to the loop when its task ends
// (or hands the bytes over, and waits, in kWorkerWaits).
// The loop still watches the socket meanwhile: a client that hangs up cancels
// the connection scope, so that the handler's database work is abandoned.
//
// The read timeout covers a request's head and body, and it is also the idle
// wait between requests. A connection that ends or times out while a head is
// being read is closed without a word; a head that fails the checks gets the
// server's own refusal and the connection closes. Once the drain's stop has
// begun, a connection closes instead of waiting for a next request, and one
// whose idle wait the stop ended is not answered.
#include "http/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <variant>

#include "common/mutex.h"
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
// The first line of a head's bytes, at most this long, for the record of a refusal.
constexpr std::size_t kRefusedLineLength = 1024;

constexpr std::uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kWritable = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kHungUp = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

std::string_view first_line(std::string_view head) {
  head = head.substr(0, kRefusedLineLength);
  return head.substr(0, head.find_first_of("\r\n"));
}

class Connection final : public EventLoop::Socket, public std::enable_shared_from_this<Connection> {
 public:
  Connection(EventLoop& loop, int fd, Scope::Ptr scope, std::shared_ptr<const Router> router,
             std::string remote_address, std::shared_ptr<Drain> drain, const ServerOptions& options)
      : loop_(loop),
        fd_(fd),
        scope_(std::move(scope)),
        router_(std::move(router)),
        remote_address_(std::move(remote_address)),
        reader_(fd),
        writer_(fd, options.write_timeout, [scope = scope_] { scope->cancel(); }),
        drain_(std::move(drain)),
        observer_(options.observer) {
    writer_.when_full([this] { wait_for_loop_to_send(); });
    if (observer_) observer_->connection_opened();
  }

  ~Connection() override {
    // An exchange cut short by a failure of the server's own ends before the socket closes.
    exchange_.reset();
    if (observer_) observer_->connection_closed();
    scope_->cancel();
    ::close(fd_);
    drain_->leave();
  }

  // On the loop: joins it and reads the first request.
  void start();
  void ready(std::uint32_t events) override;
  void deadline_came() override;
  // On the loop: the stop of `drain`, if it is this connection's, shuts it as
  // `which` says.
  void drain_stops(const Drain& drain, DrainStop which);

 private:
  enum class State {
    kIdle,
    kBlankLines,
    kHead,
    kBody,
    kHandler,
    kWorkerWaits,
    kSending,
    kNextPart,
    kRefusing,
    kLingering,
    kClosed,
  };

  // ---- kIdle, kBlankLines, kHead
  void begin_request();
  void read_request();
  void skip_blank_lines();
  // ---- a whole head (or one that cannot be)
  void open_exchange(HeadBytes head_bytes);
  // ---- kBody
  void read_body();
  // ---- kHandler, kNextPart (the worker's side: work())
  void hand_to_worker(State state, WorkerPool::ClassId work_class);
  void work(bool handler);
  void worker_done();
  void check_hang_up();
  // ---- kWorkerWaits
  void wait_for_loop_to_send() EXCLUDES(handoff_mutex_);
  void send_for_worker() EXCLUDES(handoff_mutex_);
  // ---- kSending
  void send_answer();
  void conclude();
  void next_request();
  // ---- kRefusing
  void refuse(const Refusal& refusal, std::string_view request_line, bool linger_after);
  void send_refusal();
  // ---- kLingering, kClosed
  void linger();
  void close();

  // Whether a hang-up now is the client gone from a request being answered: while
  // the handler or its body source runs, once the request body has been read.
  bool watches_hang_up() const {
    return watch_hang_up_ && (state_ == State::kHandler || state_ == State::kNextPart ||
                              state_ == State::kWorkerWaits || (state_ == State::kSending && source_left_));
  }

  EventLoop& loop_;
  EventLoop::Id id_ = 0;
  int fd_;
  Scope::Ptr scope_;
  std::shared_ptr<const Router> router_;
  std::string remote_address_;
  ConnectionReader reader_;
  ConnectionWriter writer_;
  std::shared_ptr<Drain> drain_;
  bool cut_by_drain_ = false;
  std::shared_ptr<ServerObserver> observer_;
  State state_ = State::kHead;
  std::string last_method_;
  // The exchange in progress, from its head to the end of its answer.
  std::unique_ptr<Exchange> exchange_;
  // Set by the worker: the rest of the body comes from a source; the task failed.
  bool source_left_ = false;
  bool work_failed_ = false;
  bool watch_hang_up_ = false;
  bool hung_up_ = false;  // epoll reported a hang-up (once: it is edge-triggered)
  State waiting_worker_state_ = State::kHandler;  // the state a waiting worker goes back to
  // A worker that waits for the loop to send (kWorkerWaits) until this is false.
  Mutex handoff_mutex_;
  std::condition_variable handoff_;
  bool loop_sends_ GUARDED_BY(handoff_mutex_) = false;
  // When the wait for the client's bytes ends, and whether it has.
  Clock::time_point deadline_;
  bool timed_out_ = false;
  // When the request being read began to arrive.
  std::chrono::system_clock::time_point started_;
  Clock::time_point started_steady_;
  // The refusal being sent, for its record once it is out.
  int refused_status_ = 0;
  std::string refused_line_;
  std::uint64_t refused_body_bytes_ = 0;
  bool linger_after_refusal_ = false;
};

void Connection::start() {
  id_ = loop_.add(fd_, shared_from_this());
  if (id_ == 0) return;  // the socket cannot be watched: it closes unserved
  // A stop that began while the connection came to its loop found it not there yet.
  if (drain_->stopping()) {
    close();
    return;
  }
  begin_request();
  read_request();
}

void Connection::ready(std::uint32_t events) {
  if ((events & kReadable) != 0) reader_.mark_readable((events & kHungUp) != 0);
  if ((events & kHungUp) != 0) hung_up_ = true;
  switch (state_) {
    case State::kIdle:
    case State::kBlankLines:
    case State::kHead:
      if ((events & kReadable) != 0) read_request();
      return;
    case State::kBody:
      if ((events & kReadable) != 0) read_body();
      return;
    case State::kHandler:
    case State::kNextPart:
      check_hang_up();
      return;
    case State::kWorkerWaits:
      check_hang_up();
      if ((events & kWritable) != 0) send_for_worker();
      return;
    case State::kSending:
      check_hang_up();
      if ((events & kWritable) != 0) send_answer();
      return;
    case State::kRefusing:
      if ((events & kWritable) != 0) send_refusal();
      return;
    case State::kLingering:
    case State::kClosed:
      return;
  }
}

void Connection::deadline_came() {
  switch (state_) {
    case State::kIdle:
    case State::kBlankLines:
    case State::kHead:
      timed_out_ = true;
      read_request();
      return;
    case State::kBody:
      read_body();
      return;
    case State::kWorkerWaits:
    case State::kSending:
    case State::kRefusing:
      // The client took no byte within the write timeout, unless the kernel's
      // queue shrank: the writer fails, or the wait goes on.
      if (writer_.check_progress()) {
        loop_.set_deadline(id_, writer_.progress_deadline());
        return;
      }
      if (state_ == State::kWorkerWaits) {
        send_for_worker();
      } else {
        state_ == State::kSending ? send_answer() : send_refusal();
      }
      return;
    case State::kLingering:
      close();
      return;
    case State::kHandler:
    case State::kNextPart:
    case State::kClosed:
      return;
  }
}

// ---- kIdle, kBlankLines, kHead

// A request begins to arrive.
void Connection::begin_request() {
  started_steady_ = Clock::now();
  started_ = std::chrono::system_clock::now();
  deadline_ = started_steady_ + kReadTimeout;
  timed_out_ = false;
  // Some old clients end a POST body with an extra line end that no length counts.
  state_ = last_method_ == "POST" ? State::kBlankLines : State::kHead;
}

// Reads what has come of the next request; opens its exchange once its head is
// here (or one that cannot be), waits for more, or closes when no more comes.
void Connection::read_request() {
  for (;;) {
    std::size_t wanted = ConnectionReader::kReadBufferSize;
    if (state_ == State::kIdle) {
      if (reader_.buffered().size() >= kIdlePeekBytes) {
        begin_request();
        continue;
      }
    } else if (state_ == State::kBlankLines) {
      if (reader_.buffered().size() >= kBlankLinePeekBytes) {
        skip_blank_lines();
        continue;
      }
    } else {
      const HeadBytes head = examine_head(reader_.buffered());
      if (head.end != HeadBytes::End::kIncomplete) {
        open_exchange(head);
        return;
      }
      wanted = head.length;
    }
    const ConnectionReader::Fill received = reader_.receive(wanted);
    if (received == ConnectionReader::Fill::kData) continue;
    if (received == ConnectionReader::Fill::kPending && !timed_out_) {
      loop_.set_deadline(id_, deadline_);
      return;
    }
    // The client closed, the socket failed or the time is up: no more bytes come.
    // The stray line ends are looked for in what came, and the head in the rest.
    if (state_ != State::kBlankLines) {
      close();
      return;
    }
    skip_blank_lines();
  }
}

// Drops the line ends among the first kBlankLinePeekBytes bytes, and goes on
// to the head.
void Connection::skip_blank_lines() {
  const std::string_view start = reader_.buffered().substr(0, kBlankLinePeekBytes);
  std::size_t blanks = 0;
  while (blanks < start.size() && (start[blanks] == '\r' || start[blanks] == '\n')) ++blanks;
  reader_.consume(blanks);
  state_ = State::kHead;
}

// ---- a whole head

// Starts the exchange of the request whose head has been read, unless the head
// is refused or the drain's stop has begun.
void Connection::open_exchange(HeadBytes head_bytes) {
  if (drain_->stopping()) {
    close();
    return;
  }
  if (head_bytes.end == HeadBytes::End::kTooLarge) {
    refuse(Refusal{431, ""}, first_line(reader_.buffered()), true);
    return;
  }
  if (head_bytes.end == HeadBytes::End::kMalformed) {
    refuse(Refusal{400, ""}, first_line(reader_.buffered()), false);
    return;
  }
  auto parsed = parse_request_head(reader_.buffered().substr(0, head_bytes.length));
  if (const Refusal* refusal = std::get_if<Refusal>(&parsed)) {
    refuse(*refusal, first_line(reader_.buffered().substr(0, head_bytes.length)), false);
    return;
  }
  reader_.consume(head_bytes.length);
  // A delivery may last long: its connection holds no read buffer meanwhile,
  // unless bytes of a body or a next request are in it.
  reader_.release_when_empty();
  RequestHead& head = std::get<RequestHead>(parsed);
  last_method_ = head.method;
  const Routing routing = router_->route(head);

  const ConnectionParts parts{reader_,         writer_,       scope_,   *router_,       remote_address_,
                              observer_.get(), cut_by_drain_, started_, started_steady_};
  exchange_ = std::make_unique<Exchange>(parts, std::move(head), deadline_, routing);
  state_ = State::kBody;
  read_body();
}

// ---- kBody

// The body that the answer drains is read as it comes, before the handler runs;
// its own deadline ends the reading.
void Connection::read_body() {
  if (exchange_->reads_body_first() && !exchange_->read_body_arrived()) {
    loop_.set_deadline(id_, deadline_);
    return;
  }
  watch_hang_up_ = !exchange_->body_remains();
  hand_to_worker(State::kHandler, exchange_->request_class());
}

// ---- kHandler, kNextPart

void Connection::hand_to_worker(State state, WorkerPool::ClassId work_class) {
  state_ = state;
  loop_.set_deadline(id_, Clock::time_point::max());
  // A hang-up reported before the handler started is looked at now.
  check_hang_up();
  WorkerPool::shared().run(
      [self = shared_from_this(), handler = state == State::kHandler]() mutable {
        self->work(handler);
        // The worker keeps no hold on the connection once it is posted back, so
        // that it is closed, when it is, on its loop.
        EventLoop& loop = self->loop_;
        loop.post([self = std::move(self)] { self->worker_done(); });
      },
      work_class);
}

// On the worker: the handler, or the next part of the body. While what is queued
// is small (a short file's body, the end of a long one), the source's leased bytes
// are copied and it goes on at once, so that a short answer takes one trip to a
// worker and back; after a part, the next one goes back to the loop to wait its
// turn in its class when others would go first.
void Connection::work(bool handler) {
  try {
    source_left_ = handler ? exchange_->run() : exchange_->send_next();
    bool sent_here = !handler;  // a part went out in this task
    while (source_left_ && writer_.buffered() <= ConnectionWriter::kMaxQueuedCopies) {
      if (sent_here && !WorkerPool::shared().go_on_as(exchange_->next_part_class())) break;
      writer_.copy_leased();
      source_left_ = exchange_->send_next();
      sent_here = true;
    }
  } catch (...) {
    // Handlers' failures are caught where they run; this is the last resort
    // for the server's own (out of memory, say), which end this connection only.
    log_panic(remote_address_, std::current_exception());
    work_failed_ = true;
  }
}

void Connection::worker_done() {
  if (work_failed_) {
    close();
    return;
  }
  state_ = State::kSending;
  send_answer();
}

// ---- kWorkerWaits

// On the worker, from a write that queued more copies than the writer holds:
// hands the bytes to the loop and waits until it has sent them.
void Connection::wait_for_loop_to_send() {
  // Where no worker could be made, the loop's own thread runs the task: it cannot
  // wait for itself, and the copies wait in the writer until the task ends.
  if (loop_.on_loop_thread()) return;
  {
    MutexLock lock(handoff_mutex_);
    loop_sends_ = true;
  }
  loop_.post([self = shared_from_this()] {
    self->waiting_worker_state_ = self->state_;
    self->state_ = State::kWorkerWaits;
    self->send_for_worker();
  });
  MutexLock lock(handoff_mutex_);
  while (loop_sends_) lock.wait(handoff_);
}

// Sends what the waiting worker wrote; once it is out (or the writer failed),
// lets the worker go on.
void Connection::send_for_worker() {
  if (writer_.send() == ConnectionWriter::Sent::kBlocked) {
    loop_.set_deadline(id_, writer_.progress_deadline());
    return;
  }
  state_ = waiting_worker_state_;
  loop_.set_deadline(id_, Clock::time_point::max());
  {
    MutexLock lock(handoff_mutex_);
    loop_sends_ = false;
  }
  handoff_.notify_one();
}

// Bytes waiting to be read mean that the client sent its next request before
// closing; that request is still to be answered, so the scope stays (and the
// request that answers it checks again when it starts). No bytes and a closed
// side, or an error, mean the client is gone.
void Connection::check_hang_up() {
  if (!hung_up_ || !watches_hang_up()) return;
  char byte;
  const ssize_t peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) return;
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  scope_->cancel();
}

// ---- kSending

// Sends the outbound bytes; once they are out (or the writer failed), asks a
// worker for the next part of the body, or concludes the exchange.
void Connection::send_answer() {
  if (writer_.send() == ConnectionWriter::Sent::kBlocked) {
    loop_.set_deadline(id_, writer_.progress_deadline());
    return;
  }
  if (source_left_) {
    hand_to_worker(State::kNextPart, exchange_->next_part_class());
    return;
  }
  conclude();
}

void Connection::conclude() {
  const Exchange::After after = exchange_->conclude();
  exchange_.reset();
  watch_hang_up_ = false;
  switch (after) {
    case Exchange::After::kNextRequest:
      next_request();
      return;
    case Exchange::After::kLingeringClose:
      linger();
      return;
    case Exchange::After::kClose:
      close();
      return;
  }
}

void Connection::next_request() {
  if (drain_->stopping()) {
    close();
    return;
  }
  reader_.release_when_empty();
  writer_.release_when_empty();
  state_ = State::kIdle;
  deadline_ = Clock::now() + kReadTimeout;
  timed_out_ = false;
  read_request();
}

// ---- kRefusing

// Answers with the server's own refusal, and tells the observer of it with
// `request_line`, the refused head's first line as far as it came, once it is out.
void Connection::refuse(const Refusal& refusal, std::string_view request_line, bool linger_after) {
  const std::string answer = refusal_answer(refusal);
  (void)writer_.write({answer});
  refused_status_ = refusal.status;
  refused_line_ = request_line;
  const std::size_t head_end = answer.find("\r\n\r\n");
  refused_body_bytes_ = head_end == std::string::npos ? 0 : answer.size() - head_end - 4;
  linger_after_refusal_ = linger_after;
  state_ = State::kRefusing;
  send_refusal();
}

void Connection::send_refusal() {
  if (writer_.send() == ConnectionWriter::Sent::kBlocked) {
    loop_.set_deadline(id_, writer_.progress_deadline());
    return;
  }
  if (observer_) {
    ExchangeRecord record;
    record.remote_address = remote_address_;
    record.started = started_;
    record.took = Clock::now() - started_steady_;
    record.request_line = refused_line_;
    record.status = writer_.failure() ? 0 : refused_status_;
    if (!writer_.failure()) record.body_bytes = refused_body_bytes_;
    observer_->exchange_ended(record);
  }
  linger_after_refusal_ ? linger() : close();
}

// ---- the drain's stop

void Connection::drain_stops(const Drain& drain, DrainStop which) {
  if (&drain != drain_.get() || state_ == State::kClosed) return;
  const bool awaits_request = state_ == State::kIdle || state_ == State::kBlankLines || state_ == State::kHead;
  if (which == DrainStop::kIdle && !awaits_request) return;
  if (which == DrainStop::kAll) cut_by_drain_ = true;
  // Shut, the socket reads its end and fails its sends: the connection goes on
  // from its state as if the client had gone.
  ::shutdown(fd_, SHUT_RDWR);
  ready(EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLHUP);
}

// ---- kLingering, kClosed

// Ends the sending side, so that the client sees the end of the answer, and
// keeps the connection for a little while before it closes.
void Connection::linger() {
  ::shutdown(fd_, SHUT_WR);
  state_ = State::kLingering;
  loop_.set_deadline(id_, Clock::now() + kLingerDelay);
}

void Connection::close() {
  state_ = State::kClosed;
  loop_.remove(id_);
}

}  // namespace

void start_connection(EventLoop& loop, int fd, Scope::Ptr scope, std::shared_ptr<const Router> router,
                      std::string remote_address, std::shared_ptr<Drain> drain, ServerOptions options) {
  auto connection = std::make_shared<Connection>(loop, fd, std::move(scope), std::move(router),
                                                 std::move(remote_address), std::move(drain), options);
  loop.post([connection = std::move(connection)] { connection->start(); });
}

void stop_connections(const std::weak_ptr<Drain>& drain, DrainStop which) {
  EventLoops& loops = EventLoops::shared();
  for (std::size_t i = 0; i < loops.size(); ++i) {
    EventLoop& loop = loops[i];
    loop.post([&loop, drain, which] {
      const std::shared_ptr<Drain> stopping = drain.lock();
      if (!stopping) return;  // gone, and its connections with it
      loop.for_each([&](EventLoop::Socket& socket) {
        if (auto* connection = dynamic_cast<Connection*>(&socket)) connection->drain_stops(*stopping, which);
      });
    });
  }
}

}  // namespace vandrel::http
