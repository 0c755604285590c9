// The HTTP server end to end over real sockets: the answers it gives by itself,
// routing and redirects, the completion and framing of handlers' answers,
// keep-alive, the handler abort, the close watch, the write timeout and the
// drain of a graceful stop.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/scope.h"
#include "http/drain.h"
#include "http/event_loop.h"
#include "http/handler_abort.h"
#include "http/listener.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server_log.h"
#include "http/worker_pool.h"

namespace vandrel::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kClientTimeout = 30s;
// The server under test gives each send this long to see the client take a byte,
// so that the write timeout's tests need not wait for the server's own minute.
constexpr auto kTestWriteTimeout = 3s;
constexpr std::string_view kRefusalFields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr std::size_t kMiB = 1024 * 1024;

// Whether `text` has the shape of `pattern`, where in the pattern 'A' stands
// for an upper-case letter, 'a' for a lower-case one, '9' for a digit, and any
// other character for itself.
bool has_shape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (pattern[i]) {
      case 'A': if (c < 'A' || c > 'Z') return false; break;
      case 'a': if (c < 'a' || c > 'z') return false; break;
      case '9': if (c < '0' || c > '9') return false; break;
      default: if (c != pattern[i]) return false; break;
    }
  }
  return true;
}

constexpr std::string_view kImfFixdateShape = "Aaa, 99 Aaa 9999 99:99:99 GMT";
constexpr std::string_view kLogPrefixShape = "9999/99/99 99:99:99 ";

// ---------------------------------------------------------------------------
// A raw HTTP client.

struct Answer {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool chunked = false;

  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

class Client {
 public:
  // Connects to 127.0.0.1:`port`. A receive buffer size, when given, is set
  // before connecting so that the window the server sees stays small.
  explicit Client(int port, int receive_buffer = 0, bool connect_now = true) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kClientTimeout).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect_now) connect();
  }

  bool connect() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    return connected_;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // This client's own address, as the server sees it.
  std::string address() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void shut_sending_side() { ::shutdown(fd_, SHUT_WR); }

  // Everything the server sends until it closes the connection.
  std::string read_to_close() {
    while (receive_some()) {
    }
    return std::exchange(buffer_, "");
  }

  // Whether the server closed the connection (rather than the wait timing out).
  bool closed_by_server() {
    while (receive_some()) {
    }
    return last_error_ != EAGAIN && last_error_ != EWOULDBLOCK;
  }

  // One answer: its head, then its body by the answer's own framing.
  std::optional<Answer> read_answer(bool head_request = false) {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive_some()) return std::nullopt;
    }
    Answer answer;
    const std::string head = buffer_.substr(0, head_end + 2);
    buffer_.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    answer.status_line = head.substr(0, line_end);
    for (std::size_t start = line_end + 2; start < head.size(); start = line_end + 2) {
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end - start);
      const std::size_t colon = line.find(": ");
      answer.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    const bool no_body = head_request || answer.status_line.find(" 304 ") != std::string::npos ||
                         answer.status_line.find(" 204 ") != std::string::npos;
    if (no_body) return answer;
    if (answer.field("Transfer-Encoding") == "chunked") {
      answer.chunked = true;
      if (!read_chunked(answer.body)) return std::nullopt;
    } else if (const auto length = answer.field("Content-Length")) {
      const std::size_t size = std::stoul(*length);
      while (buffer_.size() < size) {
        if (!receive_some()) return std::nullopt;
      }
      answer.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
    } else {
      answer.body = read_to_close();
    }
    return answer;
  }

  // Reads and counts body bytes until the server closes, at most `rate` bytes
  // a second. Returns how many bytes arrived after the head.
  std::size_t read_slowly(std::size_t bytes_per_second) {
    const Clock::time_point start = Clock::now();
    std::size_t total = 0;
    char chunk[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      const auto due = start + std::chrono::microseconds(total * 1000000 / bytes_per_second);
      std::this_thread::sleep_until(due);
    }
    return total;
  }

  // Reads until the server closes: `burst` bytes as fast as they come, then at
  // `bytes_per_second` for `slow_for`, then as fast as they come again.
  std::size_t read_with_slow_stretch(std::size_t burst, std::size_t bytes_per_second, Clock::duration slow_for) {
    std::size_t total = 0;
    std::optional<Clock::time_point> slow_start;
    char chunk[16 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      if (total <= burst) continue;
      if (!slow_start) slow_start = Clock::now();
      if (Clock::now() - *slow_start > slow_for) continue;
      std::this_thread::sleep_until(*slow_start +
                                    std::chrono::microseconds((total - burst) * 1000000 / bytes_per_second));
    }
    return total;
  }

  int fd() const { return fd_; }

 private:
  bool receive_some() {
    char chunk[16 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    last_error_ = n == 0 ? 0 : errno;
    return false;
  }

  bool read_line(std::string& line) {
    std::size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      if (!receive_some()) return false;
    }
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return true;
  }

  bool read_chunked(std::string& body) {
    for (;;) {
      std::string size_line;
      if (!read_line(size_line)) return false;
      const std::size_t size = std::stoul(size_line, nullptr, 16);
      while (buffer_.size() < size + 2) {
        if (!receive_some()) return false;
      }
      body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) return true;
    }
  }

  int port_;
  int fd_ = -1;
  bool connected_ = false;
  int last_error_ = 0;
  std::string buffer_;
};

std::string get(std::string_view target, std::string_view extra_fields = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_fields) + "\r\n";
}

// The value of `name=` in a query, or `fallback`.
std::string query_value(std::string_view query, std::string_view name, std::string fallback = "") {
  const std::string key = std::string(name) + "=";
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view part = query.substr(start, end - start);
    if (part.starts_with(key)) return std::string(part.substr(key.size()));
    start = end + 1;
  }
  return fallback;
}

// ---------------------------------------------------------------------------
// The server under test, with handlers that exist only in these tests.

// How many next parts of /classed-source run at once.
constexpr std::size_t kClassedParts = 2;

struct StreamResult {
  std::size_t accepted = 0;
  bool lost = false;
  Clock::duration took{};
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_server_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
      changed_.notify_all();
    });
    Result<Listener> opened = Listener::open("127.0.0.1:0");
    ASSERT_TRUE(opened) << opened.error().message;
    listener_.emplace(std::move(*opened));
    port_ = listener_->port();
    serving_ = std::async(std::launch::async, [this, router = make_router()] {
      return serve(*listener_, Scope::with_value(Scope::root(), "TEST_KEY", std::string("base value")), router,
                   ServerOptions{.write_timeout = write_timeout_, .observer = nullptr});
    });
  }

  void TearDown() override {
    if (!listener_) return;
    listener_->stop();
    const Error ended = serving_.get();
    EXPECT_EQ(ended.message, "accept tcp 127.0.0.1:" + std::to_string(port_) + ": accept4: invalid argument");
    set_server_log_sink(nullptr);
  }

  Router make_router() {
    Router router;
    // A route of classes of its own beside brief ones, as the service's file route
    // is: pipelined requests then go from one class of work to the other.
    WorkerPool::shared().set_classes({WorkerPool::WorkClass{.priority = 2, .bound = WorkerPool::kMaxWorkers, .reserve = 8},
                                      WorkerPool::WorkClass{.priority = 1, .bound = WorkerPool::kMaxWorkers, .reserve = 16},
                                      WorkerPool::WorkClass{.priority = 0, .bound = kClassedParts, .reserve = 0}});
    router.handle(
        "/",
        [this](Response& response, Request& request) {
          ++handler_calls_;
          response.set_header("X-Handler", "tree");
          (void)response.write(request.method + " " + request.path + " ?" + request.raw_query + " " +
                               std::to_string(request.version));
        },
        RouteWork{.request = 1, .next_parts = 2});
    router.handle("/ping", [this](Response& response, Request&) {
      ++handler_calls_;
      response.set_header("X-Handler", "ping");
      (void)response.write("pong");
    });
    router.handle("/bytes", [](Response& response, Request& request) {
      // n bytes of 'x' in pieces of `piece` bytes, with an optional declared length.
      const std::size_t total = std::stoul(query_value(request.raw_query, "n", "0"));
      const std::size_t piece = std::stoul(query_value(request.raw_query, "piece", "1048576"));
      if (const std::string declared = query_value(request.raw_query, "declare"); !declared.empty()) {
        response.set_header("Content-Length", declared);
      }
      const std::string bytes(piece, 'x');
      for (std::size_t sent = 0; sent < total; sent += piece) {
        (void)response.write(std::string_view(bytes).substr(0, std::min(piece, total - sent)));
      }
    });
    router.handle("/declared", [this](Response& response, Request&) {
      response.set_header("Content-Length", "5");
      std::lock_guard lock(mutex_);
      for (std::string_view piece : {"abc", "defg", "de"}) outcomes_.push_back(response.write(piece));
    });
    router.handle("/silent", [](Response&, Request&) {});
    router.handle("/no-body", [this](Response& response, Request& request) {
      response.set_header("Content-Type", "text/plain");
      response.set_header("Content-Length", "4");
      response.set_header("Etag", "abc_def");
      response.set_status(std::stoi(query_value(request.raw_query, "status")));
      std::lock_guard lock(mutex_);
      outcomes_.push_back(response.write("body"));
    });
    router.handle("/bad-length", [](Response& response, Request&) {
      response.set_header("Content-Length", "abc");
      (void)response.write("hi");
    });
    router.handle("/fields", [](Response& response, Request& request) {
      response.set_header("etag", "  one\r\ntwo  ");
      response.set_header("content-md5", "x");
      response.set_header("CONTENT-md5", "y");
      (void)response.write("<html><body>" + std::string(request.header("x-probe").value_or("none")));
      response.set_header("X-Late", "ignored");
    });
    router.handle("/scope", [this](Response& response, Request& request) {
      const std::any* value = request.scope->value("TEST_KEY");
      {
        std::lock_guard lock(mutex_);
        last_scope_ = request.scope;
      }
      (void)response.write(value ? std::any_cast<std::string>(*value) : "missing");
    });
    router.handle("/abort", [](Response& response, Request&) {
      (void)response.write(std::string(100, 'a'));  // held in the response buffer, never sent
      abort_request("boom");
    });
    router.handle("/wait", [this](Response& response, Request& request) {
      // Waits until the request scope ends, at most `ms` milliseconds.
      // The marks are named after `id`, when there is one.
      const auto limit = Clock::now() + std::chrono::milliseconds(std::stoi(query_value(request.raw_query, "ms")));
      const std::string id = query_value(request.raw_query, "id");
      record("wait-started" + id, 1);
      while (!request.scope->done() && Clock::now() < limit) std::this_thread::sleep_for(5ms);
      record("wait-cancelled" + id, request.scope->done() ? 1 : 0);
      (void)response.write("waited");
    });
    router.handle("/stream", [this](Response& response, Request& request) {
      // n bytes with a declared length, written 1 MiB at a time, as file delivery does.
      static const std::string piece(kMiB, 's');
      const std::size_t total = std::stoul(query_value(request.raw_query, "n"));
      response.set_header("Content-Length", std::to_string(total));
      const Clock::time_point start = Clock::now();
      StreamResult result;
      for (std::size_t sent = 0; sent < total; sent += kMiB) {
        result.accepted += response.write(std::string_view(piece).substr(0, std::min(kMiB, total - sent))).count;
      }
      result.lost = response.connection_lost();
      result.took = Clock::now() - start;
      std::lock_guard lock(mutex_);
      streams_[query_value(request.raw_query, "id")] = result;
      changed_.notify_all();
    });
    // The same as /source below, its next parts in a class of few workers.
    router.handle(
        "/classed-source",
        [this](Response& response, Request& request) {
          const std::size_t total = std::stoul(query_value(request.raw_query, "n"));
          response.set_header("Content-Length", std::to_string(total));
          response.send_rest_from(
              std::make_unique<CountedSource>(*this, query_value(request.raw_query, "id"), total, true));
        },
        RouteWork{.request = 1, .next_parts = 2});
    router.handle("/parts", [](Response& response, Request& request) {
      // `n` parts of `size` bytes from a source that writes each from one buffer of
      // its own, refilled (with the next letter) at every call: leased bytes are good
      // only until the next call.
      class ReusedBuffer final : public BodySource {
       public:
        ReusedBuffer(std::size_t parts, std::size_t size) : parts_(parts), buffer_(size, ' ') {}
        bool write_next(Response& response) override {
          if (done_ == parts_) return false;
          std::fill(buffer_.begin(), buffer_.end(), static_cast<char>('a' + done_ % 26));
          const std::string_view part = buffer_;
          (void)response.write_leased(std::span<const std::string_view>(&part, 1));
          ++done_;
          return true;
        }

       private:
        const std::size_t parts_;
        std::string buffer_;
        std::size_t done_ = 0;
      };
      const std::size_t parts = std::stoul(query_value(request.raw_query, "n"));
      const std::size_t size = std::stoul(query_value(request.raw_query, "size"));
      response.set_header("Content-Length", std::to_string(parts * size));
      response.send_rest_from(std::make_unique<ReusedBuffer>(parts, size));
    });
    router.handle("/source", [this](Response& response, Request& request) {
      // The same body as /stream, sent from a body source after the handler returned.
      const std::size_t total = std::stoul(query_value(request.raw_query, "n"));
      response.set_header("Content-Length", std::to_string(total));
      response.send_rest_from(std::make_unique<CountedSource>(*this, query_value(request.raw_query, "id"), total));
    });
    return router;
  }

  // A body of `total` bytes in parts of 1 MiB, whose result is recorded under `id`
  // when the server lets it go.
  class CountedSource final : public BodySource {
   public:
    // With `classed`, its next parts count in the test's record of how many run at once.
    CountedSource(HttpServerTest& test, std::string id, std::size_t total, bool classed = false)
        : test_(test), id_(std::move(id)), total_(total), classed_(classed), start_(Clock::now()) {}
    ~CountedSource() override {
      result_.took = Clock::now() - start_;
      std::lock_guard lock(test_.mutex_);
      test_.streams_[id_] = result_;
      test_.changed_.notify_all();
    }
    bool write_next(Response& response) override {
      if (response.connection_lost()) result_.lost = true;
      if (result_.lost || sent_ >= total_) return false;
      if (classed_ && sent_ > 0) {
        // Held a little, so that next parts that may run together do.
        const std::size_t now = ++test_.classed_running_;
        std::size_t most = test_.classed_most_.load();
        while (now > most && !test_.classed_most_.compare_exchange_weak(most, now)) {
        }
        std::this_thread::sleep_for(20ms);
        --test_.classed_running_;
      }
      const std::string_view part = std::string_view(piece_).substr(0, std::min(kMiB, total_ - sent_));
      result_.accepted += response.write_leased(std::span<const std::string_view>(&part, 1)).count;
      sent_ += part.size();
      if (sent_ == kMiB) test_.record("source-began" + id_, 1);
      return true;
    }

   private:
    HttpServerTest& test_;
    const std::string id_;
    const std::size_t total_;
    const bool classed_;
    const Clock::time_point start_;
    const std::string piece_ = std::string(kMiB, 's');
    std::size_t sent_ = 0;
    StreamResult result_;
  };

  // The next parts of /classed-source running now, and the most seen at once.
  std::atomic<std::size_t> classed_running_{0};
  std::atomic<std::size_t> classed_most_{0};

  void record(const std::string& key, int value) {
    std::lock_guard lock(mutex_);
    marks_[key] = value;
    changed_.notify_all();
  }

  std::optional<int> wait_for_mark(const std::string& key, std::chrono::seconds bound = 10s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return marks_.count(key) > 0; })) return std::nullopt;
    return marks_[key];
  }

  std::optional<StreamResult> wait_for_stream(const std::string& id, std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return streams_.count(id) > 0; })) return std::nullopt;
    return streams_[id];
  }

  // The first log line that holds `text`, waiting a little for it.
  std::optional<std::string> wait_for_log(std::string_view text, std::chrono::seconds bound = 5s) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, bound, [&] {
      for (const std::string& line : log_) {
        if (line.find(text) != std::string::npos) found = line;
      }
      return found.has_value();
    });
    return found;
  }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  // Sends `request` on a new connection and returns everything until close.
  std::string exchange_to_close(std::string_view request) {
    Client client(port_);
    client.send(request);
    return client.read_to_close();
  }

  std::chrono::milliseconds write_timeout_ = kTestWriteTimeout;
  int port_ = 0;
  std::atomic<int> handler_calls_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<Response::WriteOutcome> outcomes_;
  std::map<std::string, int> marks_;
  std::map<std::string, StreamResult> streams_;
  Scope::Ptr last_scope_;

 private:
  std::optional<Listener> listener_;
  std::future<Error> serving_;
};

std::string refusal(std::string_view status_line, std::string_view body) {
  return std::string(status_line) + std::string(kRefusalFields) + std::string(body);
}

std::string refusal_with_reason(std::string_view status, std::string_view reason) {
  const std::string text = std::string(status) + ": " + std::string(reason);
  return "HTTP/1.1 " + text + std::string(kRefusalFields) + text;
}

// ---------------------------------------------------------------------------
// Answers the server gives by itself.

TEST_F(HttpServerTest, RefusesHeadsItCannotServe) {
  struct Case {
    std::string label;
    std::string request;
    std::string answer;
  };
  const std::string long_fields = "GET / HTTP/1.1\r\nHost: test\r\nX-Long: " + std::string(40000, 'f') + "\r\n\r\n";
  const Case cases[] = {
      {"40000 bytes of fields", long_fields,
       refusal("HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
      {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\n\r\n",
       refusal_with_reason("400 Bad Request", "missing required Host header")},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       refusal_with_reason("400 Bad Request", "malformed Host header")},
      {"a Host that is no host", "GET / HTTP/1.1\r\nHost: a{b}\r\n\r\n",
       refusal_with_reason("400 Bad Request", "malformed Host header")},
      {"a forbidden character in a name", "GET / HTTP/1.1\r\nHost: a\r\nX(y): 1\r\n\r\n",
       refusal_with_reason("400 Bad Request", "invalid header name")},
      {"a control character in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-Y: 1\x01" "2\r\n\r\n",
       refusal_with_reason("400 Bad Request", "invalid header value")},
      {"an unknown transfer coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       refusal("HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding")},
      {"two transfer codings", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       refusal("HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding")},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       refusal_with_reason("505 HTTP Version Not Supported", "unsupported protocol version")},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n",
       refusal_with_reason("505 HTTP Version Not Supported", "unsupported protocol version")},
      {"no request line", "GARBAGE\r\n\r\n", refusal("HTTP/1.1 400 Bad Request", "400 Bad Request")},
      {"a malformed version", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", refusal("HTTP/1.1 400 Bad Request", "400 Bad Request")},
      {"a bad escape in the path", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", refusal("HTTP/1.1 400 Bad Request", "400 Bad Request")},
      {"a relative target", "GET x/y HTTP/1.1\r\nHost: a\r\n\r\n", refusal("HTTP/1.1 400 Bad Request", "400 Bad Request")},
      {"a field line without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n",
       refusal("HTTP/1.1 400 Bad Request", "400 Bad Request")},
      {"a bad Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n",
       refusal("HTTP/1.1 400 Bad Request", "400 Bad Request")},
      {"Content-Lengths that differ", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       refusal("HTTP/1.1 400 Bad Request", "400 Bad Request")},
      {"line ends without CR", "GET / HTTP/1.1\nHost: a\n\n", refusal("HTTP/1.1 400 Bad Request", "400 Bad Request")},
      // A CR that no LF follows: refused at once, also where no empty line ends the head.
      {"a line of a lone CR", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n\r\r\n",
       refusal("HTTP/1.1 400 Bad Request", "400 Bad Request")},
      {"a lone CR before any request line", "\rGET / HTTP/1.1\r\n", refusal("HTTP/1.1 400 Bad Request", "400 Bad Request")},
      {"a lone CR in the request line", "GET /\r HTTP/1.1\r\nHost: a\r\n\r\n",
       refusal("HTTP/1.1 400 Bad Request", "400 Bad Request")},
      {"a lone CR in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-Y: 1\r2\r\n\r\n",
       refusal("HTTP/1.1 400 Bad Request", "400 Bad Request")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange_to_close(c.request), c.answer) << c.label;
  }
  EXPECT_EQ(handler_calls_, 0);
}

TEST_F(HttpServerTest, AcceptsWhatGoAccepts) {
  // The other side of the refusals: requests that look odd but are served.
  const std::string cases[] = {
      "GET / HTTP/1.0\r\n\r\n",                                           // HTTP/1.0 needs no Host
      "CONNECT /x HTTP/1.1\r\n\r\n",                                      // nor does CONNECT
      "GET / HTTP/1.1\r\nHost: \r\n\r\n",                                 // an empty Host is a Host
      "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",                         // an IP literal with a port
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",  // agreeing lengths
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",  // chunked wins
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: odd;value=1\r\n\r\n",     // Connection is just a field
      "GET / HTTP/1.1\r\nHost: a\r\nX-Folded: one\r\n two\r\n\r\n",       // a folded value
  };
  for (const std::string& request : cases) {
    Client client(port_);
    client.send(request);
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << request;
    EXPECT_EQ(answer->field("X-Handler"), "tree") << request;
  }
}

TEST_F(HttpServerTest, ClosesSilentlyWhenTheClientEndsDuringAHead) {
  for (std::string_view partial : {"", "GET / HT", "GET / HTTP/1.1\r\nHost: a\r\n"}) {
    Client client(port_);
    client.send(partial);
    client.shut_sending_side();
    EXPECT_EQ(client.read_to_close(), "") << partial;
  }
}

// A client that sends its request and ends its side at once (the bytes and the end
// come together, to a connection that waits for its next request, or to one just
// accepted) gets its answer, whether its body came whole or fell short.
TEST_F(HttpServerTest, AnswersWhenTheRequestAndTheClientsEndComeTogether) {
  const std::string_view requests[] = {
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nab",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  for (const bool kept : {true, false}) {
    for (std::string_view request : requests) {
      Client client(port_);
      if (kept) {
        client.send(get("/"));
        ASSERT_TRUE(client.read_answer());
      }
      client.send(request);
      client.shut_sending_side();
      const auto answer = client.read_answer();
      ASSERT_TRUE(answer) << request << (kept ? " on a kept connection" : "");
      EXPECT_EQ(answer->field("X-Handler"), "tree") << request;
    }
  }
}

TEST_F(HttpServerTest, AnswersTheAsteriskTarget) {
  Client options(port_);
  options.send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto allowed = options.read_answer();
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(allowed->field("Content-Length"), "0");
  EXPECT_EQ(allowed->body, "");

  Client other(port_);
  other.send("GET * HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto refused = other.read_answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(refused->field("Connection"), "close");
  EXPECT_EQ(refused->field("Content-Length"), "0");
  EXPECT_TRUE(other.closed_by_server());
  EXPECT_EQ(handler_calls_, 0);
}

// ---------------------------------------------------------------------------
// Routing.

TEST_F(HttpServerTest, RedirectsUncleanPathsWithoutRunningAHandler) {
  struct Case {
    std::string_view target;
    std::string_view location;
  };
  const Case cases[] = {{"/a/../ping", "/ping"}, {"//x", "/x"}, {"/x/./y?q=1", "/x/y?q=1"}, {"/a/b/../", "/a/"}};
  for (const Case& c : cases) {
    Client client(port_);
    client.send(get(c.target));
    const auto moved = client.read_answer();
    ASSERT_TRUE(moved) << c.target;
    EXPECT_EQ(moved->status_line, "HTTP/1.1 301 Moved Permanently") << c.target;
    EXPECT_EQ(moved->field("Location"), c.location) << c.target;
    EXPECT_EQ(moved->field("Content-Type"), "text/html; charset=utf-8") << c.target;
    EXPECT_EQ(moved->body, "<a href=\"" + std::string(c.location) + "\">Moved Permanently</a>.\n\n") << c.target;

    client.send("POST " + std::string(c.target) + " HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
    const auto posted = client.read_answer();
    ASSERT_TRUE(posted) << c.target;
    EXPECT_EQ(posted->status_line, "HTTP/1.1 301 Moved Permanently") << c.target;
    EXPECT_EQ(posted->field("Location"), c.location) << c.target;
    EXPECT_FALSE(posted->field("Content-Type")) << c.target;
    EXPECT_EQ(posted->field("Content-Length"), "0") << c.target;
  }
  EXPECT_EQ(handler_calls_, 0);
}

TEST_F(HttpServerTest, RoutesTheExactRouteAndTheTree) {
  struct Case {
    std::string request;
    std::string handler;
    std::string body;
  };
  const Case cases[] = {
      {get("/ping"), "ping", "pong"},
      {get("/ping?x=1"), "ping", "pong"},
      {get("/ping/"), "tree", "GET /ping/ ? 11"},
      {get("/ping/x"), "tree", "GET /ping/x ? 11"},
      {get("/PING"), "tree", "GET /PING ? 11"},
      {get("/a%20b/c?d=%20"), "tree", "GET /a b/c ?d=%20 11"},
      {"GET http://example.com/ping HTTP/1.1\r\nHost: other\r\n\r\n", "ping", "pong"},
      {"DELETE /ping HTTP/1.0\r\n\r\n", "ping", "pong"},
      {"CONNECT /a/../b HTTP/1.1\r\n\r\n", "tree", "CONNECT /a/../b ? 11"},
  };
  for (const Case& c : cases) {
    Client client(port_);
    client.send(c.request);
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.request;
    EXPECT_EQ(answer->field("X-Handler"), c.handler) << c.request;
    EXPECT_EQ(answer->body, c.body) << c.request;
  }
}

TEST_F(HttpServerTest, AnswersNotFoundForAConnectWithoutPath) {
  Client client(port_);
  client.send("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(answer->field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer->field("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(answer->body, "404 page not found\n");
  EXPECT_EQ(handler_calls_, 0);
}

// ---------------------------------------------------------------------------
// Completing answers.

TEST_F(HttpServerTest, CompletesAnAnswerThatSetNothing) {
  Client client(port_);
  client.send(get("/silent"));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer->field("Content-Length"), "0");
  EXPECT_FALSE(answer->field("Content-Type"));
  ASSERT_TRUE(answer->field("Date"));
  EXPECT_TRUE(has_shape(*answer->field("Date"), kImfFixdateShape)) << *answer->field("Date");
}

TEST_F(HttpServerTest, WritesFieldsInCanonicalFormAndSniffsTheType) {
  Client client(port_);
  client.send(get("/fields", "X-PROBE: probed\r\n"));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->field("Etag"), "one  two");  // line breaks become blanks, ends are trimmed
  EXPECT_EQ(answer->field("Content-Md5"), "y");  // one field, the last value set
  EXPECT_FALSE(answer->field("X-Late"));         // set after the status: no effect
  EXPECT_EQ(answer->field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer->body, "<html><body>probed");
  // The handler's fields come first, sorted by name, then the server's.
  std::vector<std::string> names;
  for (const auto& [name, value] : answer->fields) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Md5", "Etag", "Date", "Content-Length", "Content-Type"}));
}

TEST_F(HttpServerTest, FollowsTheRequestVersion) {
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"GET /ping HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      {"GET /ping HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /ping HTTP/1.7\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    Client client(port_);
    client.send(c.request);
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.request;
    EXPECT_EQ(answer->status_line, c.status_line);
  }
}

TEST_F(HttpServerTest, ComputesTheLengthOfShortBodiesAndChunksLongOnes) {
  struct Case {
    std::string target;
    std::size_t size;
    bool chunked;
  };
  const Case cases[] = {
      {"/bytes?n=2048", 2048, false},
      {"/bytes?n=2048&piece=100", 2048, false},
      {"/bytes?n=2049", 2049, true},
      {"/bytes?n=5000&piece=100", 5000, true},
      {"/bytes?n=3000000", 3000000, true},
  };
  Client client(port_);  // all on one connection: the chunked framing must leave it usable
  for (const Case& c : cases) {
    client.send(get(c.target));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.target;
    EXPECT_EQ(answer->chunked, c.chunked) << c.target;
    EXPECT_EQ(answer->field("Content-Length").has_value(), !c.chunked) << c.target;
    EXPECT_EQ(answer->body, std::string(c.size, 'x')) << c.target;
    EXPECT_EQ(answer->field("Content-Type"), "text/plain; charset=utf-8") << c.target;
  }
}

TEST_F(HttpServerTest, EndsALongHttp10BodyByClosing) {
  Client client(port_);
  client.send("GET /bytes?n=5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.0 200 OK");
  EXPECT_FALSE(answer->field("Content-Length"));
  EXPECT_FALSE(answer->field("Transfer-Encoding"));
  EXPECT_FALSE(answer->field("Connection"));
  EXPECT_EQ(answer->body, std::string(5000, 'x'));
}

TEST_F(HttpServerTest, HoldsTheBodyToItsDeclaredLength) {
  Client client(port_);
  client.send(get("/declared"));
  const std::string whole = client.read_to_close();  // the body falls short, so the connection closes
  EXPECT_NE(whole.find("\r\nContent-Length: 5\r\n"), std::string::npos) << whole;
  EXPECT_TRUE(whole.ends_with("\r\n\r\nabc")) << whole;
  std::lock_guard lock(mutex_);
  ASSERT_EQ(outcomes_.size(), 3u);
  EXPECT_EQ(outcomes_[0].count, 3u);
  EXPECT_FALSE(outcomes_[0].failure);
  for (std::size_t refused : {1, 2}) {
    EXPECT_EQ(outcomes_[refused].count, 0u);
    ASSERT_TRUE(outcomes_[refused].failure);
    EXPECT_EQ(outcomes_[refused].failure->message, "http: wrote more than the declared Content-Length");
  }
}

TEST_F(HttpServerTest, SendsStatusesWithoutBodyWithoutBodyOrFraming) {
  struct Case {
    std::string status;
    std::string status_line;
    std::optional<std::string> content_type;
  };
  const Case cases[] = {
      {"304", "HTTP/1.1 304 Not Modified", std::nullopt},
      {"204", "HTTP/1.1 204 No Content", "text/plain"},
  };
  Client client(port_);
  for (const Case& c : cases) {
    client.send(get("/no-body?status=" + c.status) + get("/ping"));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.status;
    EXPECT_EQ(answer->status_line, c.status_line);
    EXPECT_EQ(answer->field("Etag"), "abc_def");
    EXPECT_TRUE(answer->field("Date"));
    EXPECT_EQ(answer->field("Content-Type"), c.content_type);
    EXPECT_FALSE(answer->field("Content-Length"));
    EXPECT_FALSE(answer->field("Transfer-Encoding"));
    // Nothing follows the head but the next answer on the same connection.
    const auto next = client.read_answer();
    ASSERT_TRUE(next) << c.status;
    EXPECT_EQ(next->body, "pong") << c.status;
  }
  std::lock_guard lock(mutex_);
  ASSERT_EQ(outcomes_.size(), 2u);
  for (const Response::WriteOutcome& refused : outcomes_) {
    EXPECT_EQ(refused.count, 0u);
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->message, "http: request method or response status code does not allow body");
  }
}

TEST_F(HttpServerTest, DropsAndLogsAnInvalidDeclaredLength) {
  Client client(port_);
  client.send(get("/bad-length"));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->field("Content-Length"), "2");
  EXPECT_EQ(answer->body, "hi");
  const auto line = wait_for_log("http: invalid Content-Length");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with(" http: invalid Content-Length of \"abc\"\n")) << *line;
}

// ---------------------------------------------------------------------------
// Keeping connections.

TEST_F(HttpServerTest, DecidesWhetherToKeepTheConnection) {
  struct Case {
    std::string label;
    std::string request;
    std::optional<std::string> connection_field;
    bool kept;
  };
  const Case cases[] = {
      {"HTTP/1.1", get("/ping"), std::nullopt, true},
      {"HTTP/1.1 asking to close", get("/ping", "Connection: close\r\n"), "close", false},
      {"HTTP/1.0", "GET /ping HTTP/1.0\r\n\r\n", std::nullopt, false},
      {"HTTP/1.0 with keep-alive", "GET /ping HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "keep-alive", true},
      {"a small unread body", "POST /ping HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789", std::nullopt, true},
      {"a small unread chunked body",
       "POST /ping HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n",
       std::nullopt, true},
      {"a large unread body", "POST /ping HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n", "close", false},
      {"an unread body after 100-continue", "POST /ping HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "close", false},
  };
  for (const Case& c : cases) {
    Client client(port_);
    client.send(c.request);
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.label;
    EXPECT_EQ(answer->body, "pong") << c.label;
    EXPECT_EQ(answer->field("Connection"), c.connection_field) << c.label;
    if (c.kept) {
      client.send(get("/ping/again"));
      const auto next = client.read_answer();
      ASSERT_TRUE(next) << c.label;
      EXPECT_EQ(next->body, "GET /ping/again ? 11") << c.label;
    } else {
      EXPECT_TRUE(client.closed_by_server()) << c.label;
    }
  }
}

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrder) {
  Client client(port_);
  client.send(get("/ping") + get("/one") + "POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx\r\n" + get("/three"));
  for (std::string_view expected : {"pong", "GET /one ? 11", "POST /two ? 11", "GET /three ? 11"}) {
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << expected;
    EXPECT_EQ(answer->body, expected);
  }
}

// A body source's leased bytes reach the client as they were when it wrote them,
// however small its parts and however it reuses its buffer from one call to the next.
TEST_F(HttpServerTest, SendsEachPartOfASourceAsItWasWritten) {
  struct Case {
    std::size_t parts;
    std::size_t size;
  };
  for (const Case c : {Case{1, 10}, Case{30, 1000}, Case{5, 40000}, Case{3, 300000}}) {
    Client client(port_);
    client.send(get("/parts?n=" + std::to_string(c.parts) + "&size=" + std::to_string(c.size)));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.parts << " parts of " << c.size;
    std::string expected;
    for (std::size_t i = 0; i < c.parts; ++i) expected.append(c.size, static_cast<char>('a' + i % 26));
    EXPECT_TRUE(answer->body == expected) << c.parts << " parts of " << c.size;
  }
}

TEST_F(HttpServerTest, RefusesAnUnknownExpectation) {
  Client client(port_);
  client.send(get("/ping", "Expect: something\r\n"));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 417 Expectation Failed");
  EXPECT_EQ(answer->field("Connection"), "close");
  EXPECT_EQ(answer->field("Content-Length"), "0");
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(handler_calls_, 0);
}

// ---------------------------------------------------------------------------
// Scopes, the abort, the close watch and the log.

TEST_F(HttpServerTest, GivesHandlersARequestScopeThatEndsWithTheHandler) {
  Client client(port_);
  client.send(get("/scope"));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "base value");  // values of the base scope reach the request
  std::lock_guard lock(mutex_);
  ASSERT_TRUE(last_scope_);
  EXPECT_EQ(last_scope_->ended(), Scope::kCanceled);
}

TEST_F(HttpServerTest, ClosesWithoutAnswerWhenAHandlerAborts) {
  Client aborted(port_);
  aborted.send(get("/abort"));
  EXPECT_EQ(aborted.read_to_close(), "");
  const auto line = wait_for_log("http: panic serving");
  ASSERT_TRUE(line);
  EXPECT_TRUE(has_shape(line->substr(0, kLogPrefixShape.size()), kLogPrefixShape)) << *line;
  const std::string first_line = "http: panic serving " + aborted.address() + ": boom\n";
  EXPECT_EQ(line->substr(kLogPrefixShape.size(), first_line.size()), first_line) << *line;
  EXPECT_GT(line->size(), kLogPrefixShape.size() + first_line.size() + 1) << "no call trace";

  Client next(port_);  // the service goes on
  next.send(get("/ping"));
  const auto answer = next.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "pong");
}

TEST_F(HttpServerTest, CancelsTheRequestScopeWhenTheClientGoesAway) {
  {
    Client leaving(port_);
    leaving.send(get("/wait?ms=10000"));
    ASSERT_TRUE(wait_for_mark("wait-started"));
  }
  EXPECT_EQ(wait_for_mark("wait-cancelled"), 1);

  // A client that leaves during a later request of a kept connection is noticed too.
  {
    Client leaving(port_);
    leaving.send(get("/wait?ms=10&id=-first"));
    ASSERT_TRUE(leaving.read_answer());
    leaving.send(get("/wait?ms=10000&id=-second"));
    ASSERT_TRUE(wait_for_mark("wait-started-second"));
  }
  EXPECT_EQ(wait_for_mark("wait-cancelled-first"), 0);
  EXPECT_EQ(wait_for_mark("wait-cancelled-second"), 1);

  // A client that stays is not cancelled while its handler runs.
  {
    std::lock_guard lock(mutex_);
    marks_.clear();
  }
  Client staying(port_);
  staying.send(get("/wait?ms=300"));
  const auto answer = staying.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "waited");
  EXPECT_EQ(wait_for_mark("wait-cancelled"), 0);
}

TEST_F(HttpServerTest, WarnsAboutASemicolonInTheQuery) {
  Client client(port_);
  client.send(get("/x?a=1;b=2") + get("/x?a=1&b=2"));
  ASSERT_TRUE(client.read_answer());
  ASSERT_TRUE(client.read_answer());
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("semicolon"), std::string::npos) << lines[0];
}

// ---------------------------------------------------------------------------
// The write timeout bounds progress, not the whole answer.

// A handler that writes its body itself, and one that hands it to a body source:
// the write timeout is the same for both.
// Bodies whose next parts wait their turn in a class of few workers, read at once
// by more clients than it has: each part waits behind the others' and goes out in
// turn, never more at once than its class's bound, and every body arrives whole.
TEST_F(HttpServerTest, BodiesWhoseNextPartsWaitTheirTurnAllArriveWhole) {
  constexpr std::size_t kClients = 4 * kClassedParts;
  constexpr std::size_t kTotal = 8 * kMiB;
  std::vector<std::future<std::optional<Answer>>> answers;
  for (std::size_t i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      Client client(port_);
      client.send(get("/classed-source?n=" + std::to_string(kTotal) + "&id=c" + std::to_string(i)));
      return client.read_answer();
    }));
  }
  for (std::size_t i = 0; i < kClients; ++i) {
    const std::optional<Answer> answer = answers[i].get();
    ASSERT_TRUE(answer) << "client " << i;
    EXPECT_EQ(answer->status_line, "HTTP/1.1 200 OK") << "client " << i;
    EXPECT_EQ(answer->body.size(), kTotal) << "client " << i;
  }
  EXPECT_GE(classed_most_.load(), 1u);
  EXPECT_LE(classed_most_.load(), kClassedParts) << "next parts ran beyond their class's bound";
}

class HttpWriteTimeoutTest : public HttpServerTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string body_path(std::string_view id, std::size_t size) const {
    return GetParam() + "?id=" + std::string(id) + "&n=" + std::to_string(size);
  }
};

INSTANTIATE_TEST_SUITE_P(HandlerAndSource, HttpWriteTimeoutTest, ::testing::Values("/stream", "/source"),
                         [](const auto& info) { return info.param == "/stream" ? "Handler" : "Source"; });

TEST_P(HttpWriteTimeoutTest, CutsOffAClientThatStopsReading) {
  constexpr std::size_t kHuge = 1024 * kMiB;
  Client stalled(port_, 4096);
  stalled.send(get(body_path("stalled", kHuge)));

  // Meanwhile another client is served.
  Client other(port_);
  other.send(get("/ping"));
  const auto answer = other.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "pong");

  const auto result = wait_for_stream("stalled", 40s);
  ASSERT_TRUE(result) << "the stalled answer was never cut off";
  EXPECT_TRUE(result->lost);
  EXPECT_LT(result->accepted, kHuge);
  EXPECT_GE(result->took, kTestWriteTimeout);  // no cut before the write timeout
  EXPECT_TRUE(stalled.closed_by_server());
}

TEST_P(HttpWriteTimeoutTest, ServesASlowButSteadyReaderToTheEnd) {
  constexpr std::size_t kSize = 12 * kMiB;
  constexpr std::size_t kBytesPerSecond = 2 * kMiB;  // about 6 s in all, twice the write timeout
  Client slow(port_, 64 * 1024);
  slow.send(get(body_path("slow", kSize), "Connection: close\r\n"));
  const Clock::time_point start = Clock::now();
  const std::size_t received = slow.read_slowly(kBytesPerSecond);
  ASSERT_GT(Clock::now() - start, kTestWriteTimeout) << "the transfer did not outlast the write timeout";
  const auto result = wait_for_stream("slow", 10s);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->lost);
  EXPECT_EQ(result->accepted, kSize);
  EXPECT_GT(received, kSize);  // the head and the whole body
}

// A reader that took its first megabytes at once has let the kernel's send buffer
// grow to megabytes. Reading on at 256 KiB/s it takes more than the write timeout to
// empty the part of that buffer after which the kernel reports the socket writable,
// yet every wait sees bytes go: it is served to the end. (The rate is high enough
// that the reader's kernel, which reopens a full receive window only once a good
// part of it is free, lets bytes go within each wait.)
TEST_P(HttpWriteTimeoutTest, ServesASlowReaderWhoseFirstMegabytesCameAtOnce) {
  constexpr std::size_t kSize = 32 * kMiB;
  Client reader(port_);
  reader.send(get(body_path("burst", kSize), "Connection: close\r\n"));
  const std::size_t received = reader.read_with_slow_stretch(8 * kMiB, 256 * 1024, 3 * kTestWriteTimeout);
  const auto result = wait_for_stream("burst", 10s);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->lost);
  EXPECT_EQ(result->accepted, kSize);
  EXPECT_GT(received, kSize);  // the head and the whole body
}

// The threads of this process, from the kernel's count.
int thread_count() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  int threads = -1;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
  }
  std::fclose(status);
  return threads;
}

// A server whose write timeout outlasts the tests' waits.
class HttpPatientServerTest : public HttpServerTest {
 protected:
  HttpPatientServerTest() { write_timeout_ = ConnectionWriter::kWriteTimeout; }
};

// A server whose workers have had nothing to do for their idle lifetime, and
// the number of threads it has then.
class HttpIdleServerTest : public HttpPatientServerTest {
 protected:
  void SetUp() override {
    HttpPatientServerTest::SetUp();
    Client warm(port_);  // the loop and the close watch have started
    warm.send(get("/ping"));
    ASSERT_TRUE(warm.read_answer());
    std::this_thread::sleep_for(WorkerPool::kIdleLifetime + 1s);
    idle_threads_ = thread_count();
  }

  // The threads once the workers that began the waiting clients' requests have
  // had their idle lifetime, and then up to 10 s more to end.
  int threads_while_clients_wait() {
    std::this_thread::sleep_for(WorkerPool::kIdleLifetime + 1s);
    int threads = thread_count();
    for (const auto bound = Clock::now() + 10s; threads > idle_threads_ && Clock::now() < bound;) {
      std::this_thread::sleep_for(100ms);
      threads = thread_count();
    }
    return threads;
  }

  int idle_threads_ = 0;
};

// Clients that wait hold no thread of the server: once the workers that began
// their requests have had nothing to do for their idle lifetime, the server has
// as many threads as before, and each client is then served in full.
TEST_F(HttpIdleServerTest, ClientsThatTakeNothingOfABodySourceHoldNoThread) {
  constexpr int kClients = 12;
  constexpr std::size_t kSize = 8 * kMiB;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port_, 4096));
    clients.back()->send(get("/source?id=waiting" + std::to_string(i) + "&n=" + std::to_string(kSize),
                             "Connection: close\r\n"));
  }
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(wait_for_mark("source-beganwaiting" + std::to_string(i)));
  EXPECT_LE(threads_while_clients_wait(), idle_threads_) << "threads stayed with the waiting clients";

  for (auto& client : clients) EXPECT_GT(client->read_to_close().size(), kSize);
  for (int i = 0; i < kClients; ++i) {
    const auto result = wait_for_stream("waiting" + std::to_string(i), 10s);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->lost);
    EXPECT_EQ(result->accepted, kSize);
  }
}

// A body that the answer drains is read as it comes, before the handler runs.
TEST_F(HttpIdleServerTest, ClientsWhoseRequestBodyHasNotComeHoldNoThread) {
  constexpr int kClients = 12;
  const std::string body = "0123456789";
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    const std::string framing =
        i % 2 == 0 ? "Content-Length: " + std::to_string(body.size()) : "Transfer-Encoding: chunked";
    clients.back()->send("POST /ping HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n\r\n" +
                         (i % 2 == 0 ? body.substr(0, 4) : "a\r\n" + body.substr(0, 4)));
  }
  EXPECT_LE(threads_while_clients_wait(), idle_threads_) << "threads stayed with the waiting clients";
  EXPECT_EQ(handler_calls_, 1) << "a handler ran before its request's body had come";  // the warming ping

  for (int i = 0; i < kClients; ++i) {
    Client& client = *clients[i];
    client.send(i % 2 == 0 ? body.substr(4) : body.substr(4) + "\r\n0\r\n\r\n");
    client.send(get("/ping", "Connection: close\r\n"));
    for (int answer = 0; answer < 2; ++answer) {
      const auto read = client.read_answer();
      ASSERT_TRUE(read) << "client " << i << ", answer " << answer;
      EXPECT_EQ(read->body, "pong");
    }
    EXPECT_TRUE(client.closed_by_server());
  }
}

// Small answers that the client does not read yet wait on the loop too.
TEST_F(HttpIdleServerTest, ClientsThatReadNoneOfTheirPipelinedAnswersHoldNoThread) {
  constexpr int kClients = 4;
  constexpr int kRequests = 200;  // 12 MB of answers: more than the sockets hold
  constexpr std::size_t kSize = 60000;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += get("/bytes?n=" + std::to_string(kSize), i + 1 == kRequests ? "Connection: close\r\n" : "");
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port_, 4096));
    clients.back()->send(requests);
  }
  EXPECT_LE(threads_while_clients_wait(), idle_threads_) << "threads stayed with the waiting clients";

  for (auto& client : clients) {
    for (int i = 0; i < kRequests; ++i) {
      const auto read = client->read_answer();
      ASSERT_TRUE(read) << "answer " << i;
      EXPECT_EQ(read->body.size(), kSize);
    }
    EXPECT_TRUE(client->closed_by_server());
  }
}

// ---------------------------------------------------------------------------
// Accepting.

// Runs the server out of file descriptors while it holds one connection,
// gives that one back and lets another client in; ends the process with status
// 0 when every client was served in the end. A blocking accept reserves its
// descriptor before it waits, so the connection that arrives first after the
// limit is lowered is still accepted; every accept after it fails at once.
[[noreturn]] void run_out_of_descriptors() {
  Result<Listener> listener = Listener::open("127.0.0.1:0");
  if (!listener) std::_Exit(2);
  Router router;
  router.handle("/", [](Response& response, Request&) { (void)response.write("ok"); });
  EventLoops::shared();
  std::thread([&] { (void)serve(*listener, Scope::root(), router); }).detach();

  Client first(listener->port());
  first.send(get("/"));
  if (!first.read_answer()) std::_Exit(3);
  Client second(listener->port(), 0, false);
  Client third(listener->port(), 0, false);

  // From here on every descriptor the process may have is in use.
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(4);

  second.connect();
  second.send(get("/"));
  if (!second.read_answer()) std::_Exit(5);
  std::this_thread::sleep_for(1400ms);  // the waits grow to their cap of 1 s
  first.shut_sending_side();            // the server closes it, and a descriptor is free
  third.connect();
  third.send(get("/"));
  if (!third.read_answer()) std::_Exit(6);
  std::this_thread::sleep_for(50ms);  // the next accept fails again, with the wait started over
  std::_Exit(0);
}

TEST(HttpAcceptTest, BacksOffWhileOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes need file descriptors of their own while they check";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_out_of_descriptors(), ::testing::ExitedWithCode(0),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} http: Accept error: accept tcp "
              "127\\.0\\.0\\.1:[0-9]+: accept4: too many open files; retrying in 5ms\n"
              ".*retrying in 10ms\n.*retrying in 20ms\n.*retrying in 40ms\n.*retrying in 80ms\n"
              ".*retrying in 160ms\n.*retrying in 320ms\n.*retrying in 640ms\n.*retrying in 1s\n"
              ".*retrying in 5ms\n");
}

TEST(HttpAcceptTest, SaysOnceWhenAcceptingWorksAgainAfterABurst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes need file descriptors of their own while they check";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The burst's failures, from the first to the accept that worked (about 2.3 s of
  // waits), then one line, and the next burst starts a count of its own.
  EXPECT_EXIT(run_out_of_descriptors(), ::testing::ExitedWithCode(0),
              "retrying in 1s\n"
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} http: accepting again after [0-9]+ failures in "
              "[0-9]+(\\.[0-9])?s\n"
              "[^\n]* http: Accept error: [^\n]*; retrying in 5ms\n");
}

// ---------------------------------------------------------------------------
// The drain: a graceful stop.

// A server on its own drain, with "/now", answered at once, and "/held", answered
// only once the test releases it.
class HttpDrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Listener> opened = Listener::open("127.0.0.1:0");
    ASSERT_TRUE(opened) << opened.error().message;
    listener_.emplace(std::move(*opened));
    port_ = listener_->port();
    Router router;
    router.handle("/now", [](Response& response, Request&) { (void)response.write("now"); });
    router.handle("/held", [this](Response& response, Request&) {
      ++held_;
      released_.wait();
      (void)response.write("done");
    });
    serving_ = std::async(std::launch::async, [this, router] { return serve(*listener_, Scope::root(), router, drain_); });
  }

  void TearDown() override {
    release();
    drain_->begin();
    EXPECT_TRUE(serving_.get().ok());
    EXPECT_EQ(drain_->wait_for_connections(Clock::now() + kClientTimeout), 0u);
  }

  void release() {
    if (!released_once_.exchange(true)) release_.set_value();
  }

  // Waits until `count` requests are held in the handler.
  bool held(int count) {
    const auto deadline = Clock::now() + 10s;
    while (held_ < count && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return held_ >= count;
  }

  // A connection that got an answer and waits for its next request.
  std::unique_ptr<Client> idle_connection() {
    auto client = std::make_unique<Client>(port_);
    client->send(get("/now"));
    const auto answer = client->read_answer();
    EXPECT_TRUE(answer && answer->body == "now" && !answer->field("Connection"));
    return client;
  }

  std::shared_ptr<Drain> drain_ = std::make_shared<Drain>();
  std::optional<Listener> listener_;
  int port_ = 0;
  std::future<Status> serving_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_once_{false};
  std::atomic<int> held_{0};
};

TEST_F(HttpDrainTest, StopsAcceptingClosesIdleConnectionsAndLetsRequestsInFlightFinish) {
  const auto idle = idle_connection();
  Client busy(port_);
  busy.send(get("/held"));
  ASSERT_TRUE(held(1));

  drain_->begin();
  ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);  // the accept loop ended
  EXPECT_EQ(idle->read_to_close(), "");
  EXPECT_TRUE(idle->closed_by_server());
  Client late(port_, 0, false);
  EXPECT_FALSE(late.connect());
  EXPECT_EQ(drain_->wait_for_connections(Clock::now() + 200ms), 1u);  // the one held

  release();
  const auto answer = busy.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done");
  EXPECT_TRUE(busy.closed_by_server());  // not kept for a next request
  EXPECT_EQ(drain_->wait_for_connections(Clock::now() + 10s), 0u);
}

TEST_F(HttpDrainTest, AHeadThatIsNotWholeIsNotAnswered) {
  const auto partial = idle_connection();
  partial->send("GET /now HTTP/1.1\r\nHost: t\r\n");
  drain_->begin();
  EXPECT_EQ(partial->read_to_close(), "");
  EXPECT_TRUE(partial->closed_by_server());
}

// The drain counts its connections: after its stop it takes no new one, says how
// many are still open, and cut() ends the wait for them.
TEST(HttpDrainRecordTest, CountsItsConnectionsAndCutEndsTheWaitForThem) {
  const auto drain = std::make_shared<Drain>();
  ASSERT_TRUE(drain->enter());
  ASSERT_TRUE(drain->enter());
  EXPECT_FALSE(drain->stopping());

  drain->begin();
  EXPECT_TRUE(drain->stopping());
  EXPECT_FALSE(drain->enter());  // nothing new is taken
  drain->leave();

  std::thread cutter([&drain] {
    std::this_thread::sleep_for(100ms);
    drain->cut();
  });
  const auto started = Clock::now();
  EXPECT_EQ(drain->wait_for_connections(Clock::now() + kClientTimeout), 1u);
  EXPECT_LT(Clock::now() - started, kClientTimeout);
  cutter.join();
  drain->leave();
  EXPECT_EQ(drain->wait_for_connections(Clock::now() + kClientTimeout), 0u);
}

// At the end of the drain, the connection still answering is shut: the client
// sees it end without the answer that its handler writes after the cut.
TEST_F(HttpDrainTest, CuttingShutsTheConnectionsStillAnswering) {
  Client busy(port_);
  busy.send(get("/held"));
  ASSERT_TRUE(held(1));
  drain_->begin();
  EXPECT_EQ(drain_->wait_for_connections(Clock::now() + 200ms), 1u);
  std::thread releaser([this] {
    std::this_thread::sleep_for(200ms);
    release();
  });
  EXPECT_EQ(drain_->cut_connections(Clock::now() + 10s), 0u);
  releaser.join();
  EXPECT_EQ(busy.read_to_close(), "");
  EXPECT_TRUE(busy.closed_by_server());
}

TEST(HttpDrainStartTest, AStopBeforeServingEndsServingAtOnce) {
  Result<Listener> listener = Listener::open("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message;
  const auto drain = std::make_shared<Drain>();
  drain->begin();
  EXPECT_TRUE(serve(*listener, Scope::root(), Router{}, drain).ok());
  EXPECT_EQ(drain->wait_for_connections(Clock::now()), 0u);
}

// ---------------------------------------------------------------------------
// Listening.

TEST(HttpListenerTest, ReportsAddressesItCannotUse) {
  struct Case {
    std::string address;
    std::string failure;
  };
  const Case cases[] = {
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
      {"[::1]8080", "listen tcp: address [::1]8080: missing port in address"},
      {":99999", "listen tcp: address 99999: invalid port"},
      {":no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
  };
  for (const Case& c : cases) {
    const Result<Listener> listener = Listener::open(c.address);
    ASSERT_FALSE(listener) << c.address;
    EXPECT_EQ(listener.error().message, c.failure);
  }
}

TEST(HttpListenerTest, EndsServingAtOnceWhenTheAddressIsInUse) {
  Result<Listener> first = Listener::open("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message;
  const std::string address = "127.0.0.1:" + std::to_string(first->port());
  const Error ended = serve(address, Scope::root(), Router{});
  EXPECT_EQ(ended.message, "listen tcp " + address + ": bind: address already in use");
}

TEST(HttpListenerTest, ListensOnEveryAddressForAnEmptyHost) {
  Result<Listener> listener = Listener::open(":0");
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_GT(listener->port(), 0);
  Client client(listener->port());  // reaches it over IPv4 loopback
  EXPECT_TRUE(client.connected());
}

TEST(HttpListenerTest, UsesPort80ForAnEmptyAddress) {
  const Result<Listener> listener = Listener::open("");
  if (listener) {
    EXPECT_EQ(listener->port(), 80);
  } else {
    EXPECT_TRUE(listener.error().message.starts_with("listen tcp :80: bind: ")) << listener.error().message;
  }
}

TEST(HttpListenerTest, ListensOnAnIpv6Literal) {
  const Result<Listener> listener = Listener::open("[::1]:0");
  if (!listener && listener.error().message.find("cannot assign requested address") != std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_EQ(listener->address(), "[::1]:" + std::to_string(listener->port()));
}

}  // namespace
}  // namespace vandrel::http
