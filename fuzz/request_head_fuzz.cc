// Fuzzes a request as bytes through the server's own handling, as a connection
// does it: the head is cut from the bytes (head_length), parsed and checked
// (parse_request_head; a CR that no LF follows always refuses it), and then
// either refused with the server's own answer (after which the connection
// always closes) or routed: its cleaned path, the redirect to that path, and
// the route of the service's router that takes it.
//
// An accepted head is then run as one exchange over a socket pair, with the
// bytes after the head as what the client sent next (its body, trailers and
// whatever follows) and handlers that answer at once. The property: a refused
// or faulty framing never leaves the connection open. When the exchange keeps
// the connection, no Connection field asked to close, the head framed its body
// in one way only, the answer is no refusal, and a plain reference reading of
// the body (below, written apart from the server's streaming reader) finds it
// well-formed and ending exactly where the server stopped reading.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "check.h"
#include "common/scope.h"
#include "http/connection_reader.h"
#include "http/connection_writer.h"
#include "web/entity_tag.h"
#include "http/exchange.h"
#include "http/field_tokens.h"
#include "http/head_reader.h"
#include "http/header_name.h"
#include "http/path_clean.h"
#include "http/refusal.h"
#include "http/request.h"
#include "http/request_head.h"
#include "http/router.h"

namespace {

using namespace vandrel::http;

bool printable_ascii(char c) { return c >= 0x20 && c < 0x7f; }

// Header field text: no control byte but the tab, nothing outside ASCII.
bool safe_in_a_field(std::string_view text) {
  for (const char c : text) {
    if (!printable_ascii(c) && c != '\t') return false;
  }
  return true;
}

void handle_nothing(Response&, Request&) {}

// The routes of the service: the file handler on the tree "/", the health check on "/ping".
const Router& service_router() {
  static const Router router = [] {
    Router built;
    built.handle("/", handle_nothing);
    built.handle("/ping", handle_nothing);
    return built;
  }();
  return router;
}

void check_refusal(const Refusal& refusal) {
  FUZZ_CHECK(refusal.status == 400 || refusal.status == 431 || refusal.status == 501 || refusal.status == 505);
  const std::string answer = refusal_answer(refusal);
  FUZZ_CHECK(answer.starts_with("HTTP/1.1 " + std::to_string(refusal.status) + " "));
  const std::size_t head_end = answer.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos && answer.find("\r\n\r\n", head_end + 1) == std::string::npos);
  // Nothing of the request is echoed: the answer is plain printable text.
  for (const char c : answer) FUZZ_CHECK(printable_ascii(c) || c == '\r' || c == '\n');
}

void check_head(const RequestHead& head) {
  FUZZ_CHECK(!head.method.empty() && !head.target.empty());
  FUZZ_CHECK(head.major == 1 && head.minor >= 0 && head.minor <= 9);
  FUZZ_CHECK(head.framing.kind != BodyFraming::Kind::kLength || head.framing.length > 0);
  for (const HeaderField& field : head.fields) {
    FUZZ_CHECK(!field.name.empty() && field.name.find(':') == std::string::npos);
    FUZZ_CHECK(field.value.find_first_of("\r\n") == std::string::npos);
  }
}

// What the router does with the request after the exchange has made it.
void route(const RequestHead& head) {
  Request request;
  request.method = head.method;
  request.target = head.target;
  request.path = head.parsed_target.path;
  request.raw_query = head.parsed_target.raw_query;
  request.fields = head.fields;

  // The fields that the exchange and the file handler read.
  (void)has_token(request.header("Connection").value_or(""), "close");
  (void)has_token(request.header("Expect").value_or(""), "100-continue");
  if (auto tag = request.header("If-None-Match")) (void)vandrel::web::read_if_none_match(*tag);

  if (request.target == "*") return;
  if (request.method == "CONNECT") {
    (void)service_router().match(request.path);
    return;
  }
  const std::string cleaned = clean_path(request.path);
  if (cleaned != request.path) {
    const std::string location = redirect_location(cleaned, request.raw_query);
    FUZZ_CHECK(safe_in_a_field(location));
    (void)redirect_body(location);
    return;
  }
  // Every clean path is served: "/" is a tree route.
  const Handler* handler = service_router().match(request.path);
  FUZZ_CHECK(handler != nullptr);
  // "/ping" is an exact route: it takes that path alone, the tree "/" all others.
  FUZZ_CHECK((handler == service_router().match("/ping")) == (request.path == "/ping"));
}

// ---- the reference reading of a body ----------------------------------------------

// Limits of the framing, as the server documents them.
constexpr std::size_t kMaxFramingLine = 4096;      // bytes of a chunk or trailer line before its LF
constexpr std::size_t kMaxTrailerSection = 4096;   // trailer lines and the empty last line
constexpr std::uint64_t kFreeOverhead = 16;        // framing bytes each chunk may bring...
constexpr std::uint64_t kMaxExcess = 16 * 1024;    // ...and the excess beyond that which is tolerated
// The bytes after the head are written to the socket pair at once, so they must
// fit its buffer.
constexpr std::size_t kMaxSentAfterHead = 64 * 1024;

// Where a well-formed body ends in `bytes`, or nothing when it is malformed or
// cut short: for the connection to be kept, it must end there.
struct Lines {
  std::string_view bytes;
  std::size_t at = 0;

  // The next line without its CRLF; nothing when it is too long, cut short, or
  // has a CR anywhere but before its LF.
  std::optional<std::string_view> next() {
    const std::size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos || lf - at > kMaxFramingLine || lf == at) return std::nullopt;
    const std::string_view line = bytes.substr(at, lf - at);
    if (line.find('\r') != line.size() - 1) return std::nullopt;
    at = lf + 1;
    return line.substr(0, line.size() - 1);
  }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One to sixteen hex digits, then blanks and an extension that are ignored.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
  std::string_view digits = line.substr(0, line.find(';'));
  const std::size_t last = digits.find_last_not_of(" \t");
  if (last == std::string_view::npos || last >= 16) return std::nullopt;
  digits = digits.substr(0, last + 1);
  std::uint64_t size = 0;
  for (const char c : digits) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    size = size * 16 + static_cast<std::uint64_t>(digit);
  }
  return size;
}

std::optional<std::size_t> chunked_body_end(std::string_view bytes) {
  Lines lines{bytes};
  std::uint64_t excess = 0;
  for (;;) {
    const auto line = lines.next();
    if (!line) return std::nullopt;
    const auto size = chunk_size(*line);
    if (!size) return std::nullopt;
    const std::uint64_t allowance =
        *size > (std::numeric_limits<std::uint64_t>::max() - kFreeOverhead) / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                               : kFreeOverhead + 2 * *size;
    excess += line->size() + 2;
    excess = excess > allowance ? excess - allowance : 0;
    if (excess > kMaxExcess) return std::nullopt;
    if (*size == 0) break;
    if (*size > bytes.size() - lines.at || bytes.size() - lines.at - *size < 2) return std::nullopt;
    lines.at += *size;
    if (bytes.substr(lines.at, 2) != "\r\n") return std::nullopt;
    lines.at += 2;
  }
  const std::size_t trailer_start = lines.at;
  for (;;) {
    const auto line = lines.next();
    if (!line || lines.at - trailer_start > kMaxTrailerSection) return std::nullopt;
    if (line->empty()) return lines.at;
    const std::size_t colon = line->find(':');
    if (colon == std::string_view::npos || !valid_header_name(line->substr(0, colon)) ||
        !valid_header_value(line->substr(colon + 1))) {
      return std::nullopt;
    }
  }
}

std::optional<std::size_t> body_end(const BodyFraming& framing, std::string_view bytes) {
  switch (framing.kind) {
    case BodyFraming::Kind::kNone: return 0;
    case BodyFraming::Kind::kLength:
      if (framing.length > bytes.size()) return std::nullopt;
      return static_cast<std::size_t>(framing.length);
    case BodyFraming::Kind::kChunked: return chunked_body_end(bytes);
  }
  return std::nullopt;
}

// ---- one exchange over a socket pair -------------------------------------------------

void answer_at_once(Response& response, Request&) { response.write("ok"); }

const Router& answering_router() {
  static const Router router = [] {
    Router built;
    built.handle("/", answer_at_once);
    built.handle("/ping", answer_at_once);
    return built;
  }();
  return router;
}

bool has_field(const RequestHead& head, std::string_view name) {
  for (const HeaderField& field : head.fields) {
    if (equal_fold(field.name, name)) return true;
  }
  return false;
}

bool any_field_has_token(const RequestHead& head, std::string_view name, std::string_view token) {
  for (const HeaderField& field : head.fields) {
    if (equal_fold(field.name, name) && has_token(field.value, token)) return true;
  }
  return false;
}

std::string read_all(int fd) {
  std::string bytes;
  char piece[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT);
    if (n <= 0) return bytes;
    bytes.append(piece, static_cast<std::size_t>(n));
  }
}

struct SocketPair {
  int server = -1;
  int client = -1;
  SocketPair() {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    server = fds[0];
    client = fds[1];
    FUZZ_CHECK(::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK) == 0);
  }
  ~SocketPair() {
    ::close(server);
    ::close(client);
  }
};

// Counts the exchanges it is told of and keeps the last one's status.
struct RecordingObserver : vandrel::http::ServerObserver {
  void exchange_ended(const vandrel::http::ExchangeRecord& exchange) override {
    ++exchanges;
    status = exchange.status;
  }
  int exchanges = 0;
  int status = 0;
};

void check_exchange(RequestHead head, std::string_view after_head) {
  SocketPair sockets;
  FUZZ_CHECK(::send(sockets.client, after_head.data(), after_head.size(), 0) ==
             static_cast<ssize_t>(after_head.size()));
  ::shutdown(sockets.client, SHUT_WR);

  const auto scope = vandrel::Scope::with_cancel(vandrel::Scope::root());
  ConnectionReader reader(sockets.server);
  ConnectionWriter writer(sockets.server, ConnectionWriter::kWriteTimeout, [scope] { scope->cancel(); });
  const std::string remote_address = "127.0.0.1:1";
  RecordingObserver observer;
  // No drain ever cuts it.
  const bool cut_by_drain = false;
  const ConnectionParts parts{reader,       writer,
                              scope,        answering_router(),
                              remote_address, &observer,
                              cut_by_drain, std::chrono::system_clock::now(),
                              std::chrono::steady_clock::now()};
  const BodyFraming framing = head.framing;
  const bool http10 = head.major == 1 && head.minor == 0;
  const bool asked_to_close = any_field_has_token(head, "Connection", "close");
  const bool coding_sent = has_field(head, "Transfer-Encoding");
  const bool length_sent = has_field(head, "Content-Length");
  // The router refuses every method but OPTIONS on the asterisk target with 400, as
  // a fully framed request that it may keep the connection after (HTTP/1.0 with
  // keep-alive); every other 400 is a refusal of the framing and must close.
  const bool asterisk = head.parsed_target.path == "*";
  // The query plays no part in the framing; without it the exchange writes no
  // semicolon warning for every input that holds one.
  head.parsed_target.raw_query.clear();
  // The client's side is shut, so no read waits; the deadline only bounds a hang.
  const auto deadline = ConnectionReader::Clock::now() + std::chrono::seconds(10);
  // The route is found from the parsed head, once, as the connection finds it.
  const Routing routing = answering_router().route(head);
  Exchange exchange(parts, std::move(head), deadline, routing);
  // The router's handlers write their answers themselves: no body source follows.
  FUZZ_CHECK(!exchange.run());
  // The answer's bytes go out as a connection's loop sends them: here, waiting on
  // this thread for room in the socket.
  while (writer.send() == ConnectionWriter::Sent::kBlocked) {
    pollfd room{sockets.server, POLLOUT, 0};
    FUZZ_CHECK(::poll(&room, 1, 10000) == 1);
  }
  const Exchange::After after = exchange.conclude();
  const std::string answer = read_all(sockets.client);
  FUZZ_CHECK(answer.starts_with("HTTP/1."));
  // The observer hears of the exchange once, with the status that went out.
  FUZZ_CHECK(observer.exchanges == 1);
  FUZZ_CHECK(answer.substr(9, 3) == std::to_string(observer.status));
  if (after != Exchange::After::kNextRequest) return;

  FUZZ_CHECK(!asked_to_close);
  FUZZ_CHECK(!(coding_sent && (length_sent || http10)));
  FUZZ_CHECK(!framing.in_doubt);
  FUZZ_CHECK(asterisk || (!answer.starts_with("HTTP/1.1 400") && !answer.starts_with("HTTP/1.0 400")));
  const std::size_t head_end = answer.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos);
  FUZZ_CHECK(answer.substr(0, head_end).find("\r\nConnection: close") == std::string::npos);

  // Everything the server did not read is what it takes as the next request.
  while (reader.fill(ConnectionReader::kReadBufferSize, ConnectionReader::Clock::now()) ==
         ConnectionReader::Fill::kData) {
  }
  const std::size_t left = reader.buffered().size();
  FUZZ_CHECK(left <= after_head.size());
  const auto end = body_end(framing, after_head);
  FUZZ_CHECK(end.has_value());
  FUZZ_CHECK(*end == after_head.size() - left);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t length = head_length(bytes.substr(0, kHeaderLimit + kHeaderReadAhead));
  if (length == 0) return 0;  // no whole head yet: the connection reads on, or refuses a lone CR at once

  const std::string_view head_bytes = bytes.substr(0, length);
  const auto parsed = parse_request_head(head_bytes);
  // A CR stands only before an LF: a head with any other is refused.
  FUZZ_CHECK(!has_lone_carriage_return(head_bytes) || std::holds_alternative<Refusal>(parsed));
  if (const Refusal* refusal = std::get_if<Refusal>(&parsed)) {
    check_refusal(*refusal);
    return 0;
  }
  const RequestHead& head = std::get<RequestHead>(parsed);
  check_head(head);
  route(head);
  if (size - length <= kMaxSentAfterHead) check_exchange(head, bytes.substr(length));
  return 0;
}
