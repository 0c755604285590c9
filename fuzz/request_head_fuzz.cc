// Fuzzes a request head as bytes through the server's own head handling, as a
// connection does it, without a socket: the head is cut from the bytes
// (head_length), parsed and checked (parse_request_head), and then either
// refused with the server's own answer or routed: its cleaned path, the
// redirect to that path, and the route of the service's router that takes it.
// The answer a handler composes needs a connection, so it is not reached here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "check.h"
#include "web/entity_tag.h"
#include "web/field_tokens.h"
#include "web/head_reader.h"
#include "web/path_clean.h"
#include "web/refusal.h"
#include "web/request.h"
#include "web/request_head.h"
#include "web/router.h"

namespace {

using namespace vandrel::web;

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
  if (auto tag = request.header("If-None-Match")) (void)read_if_none_match(*tag);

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t length = head_length(bytes.substr(0, kHeaderLimit + kHeaderReadAhead));
  if (length == 0) return 0;  // no whole head yet: the connection would read on

  const auto parsed = parse_request_head(bytes.substr(0, length));
  if (const Refusal* refusal = std::get_if<Refusal>(&parsed)) {
    check_refusal(*refusal);
    return 0;
  }
  const RequestHead& head = std::get<RequestHead>(parsed);
  check_head(head);
  route(head);
  return 0;
}
