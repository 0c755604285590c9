// The order of steps follows Go's net/http server: Expect is checked before
// any handler runs; the request scope is cancelled as soon as the handler
// returns, before the answer is completed; the semicolon warning is written
// after the handler, whether it returned or aborted.
#include "http/exchange.h"

#include <exception>

#include "http/field_tokens.h"
#include "http/handler_abort.h"
#include "http/request_body.h"
#include "http/response.h"
#include "http/server_log.h"

namespace vandrel::http {
namespace {

constexpr std::string_view kSemicolonWarning =
    "http: the URL query holds a semicolon, which no longer separates query parameters; "
    "the parts of the query around it may be dropped when it is parsed";

Request make_request(RequestHead& head, const ConnectionParts& connection) {
  Request request;
  request.method = std::move(head.method);
  request.target = std::move(head.target);
  request.path = std::move(head.parsed_target.path);
  request.raw_query = std::move(head.parsed_target.raw_query);
  request.version = head.at_least(1, 1) ? 11 : 10;
  request.remote_address = connection.remote_address;
  request.scope = Scope::with_cancel(connection.scope);
  request.fields = std::move(head.fields);
  return request;
}

void warn_about_semicolon(const Request& request) {
  if (request.raw_query.find(';') != std::string::npos) server_log(kSemicolonWarning);
}

// Watches the connection while its handler runs, from the moment the request
// body has been read (at once when there is none).
class HandlerWatch {
 public:
  HandlerWatch(const ConnectionParts& connection, RequestBody& body) : ticket_(connection.watch), body_(body) {
    body_.when_ended([ticket = ticket_] { CloseWatch::shared().arm(ticket); });
  }
  ~HandlerWatch() {
    body_.when_ended(nullptr);
    CloseWatch::shared().disarm(ticket_);
  }
  HandlerWatch(const HandlerWatch&) = delete;
  HandlerWatch& operator=(const HandlerWatch&) = delete;

 private:
  CloseWatch::Ticket ticket_;
  RequestBody& body_;
};

// Tells the connection's observer, if any, of the exchange whose answer is done.
void report(const ConnectionParts& connection, const Request& request, const RequestHead& head,
            const Response& response) {
  if (!connection.observer) return;
  const std::string request_line = request.method + " " + request.target + " HTTP/" + std::to_string(head.major) +
                                   "." + std::to_string(head.minor);
  ExchangeRecord record;
  record.remote_address = connection.remote_address;
  record.started = connection.started;
  record.took = std::chrono::steady_clock::now() - connection.started_steady;
  record.request_line = request_line;
  record.status = response.status_sent();
  record.body_bytes = response.body_bytes_sent();
  record.referer = request.header("Referer").value_or("");
  record.user_agent = request.header("User-Agent").value_or("");
  record.route = request.route;
  connection.observer->exchange_ended(record);
}

Exchange::After after_closing(const RequestBody& body) {
  return body.remains() ? Exchange::After::kLingeringClose : Exchange::After::kClose;
}

}  // namespace

Exchange::After Exchange::run(const ConnectionParts& connection, RequestHead head,
                              ConnectionReader::Clock::time_point deadline) {
  RequestBody body(connection.reader, head.framing, deadline);
  const bool head_framing_in_doubt = head.framing.in_doubt;
  const bool http11 = head.at_least(1, 1);
  const bool http10 = head.major == 1 && head.minor == 0;
  Request request = make_request(head, connection);

  const std::string_view expect = request.header("Expect").value_or("");
  const bool expects_continue = has_token(expect, "100-continue");
  Response::Terms terms;
  terms.head_method = request.method == "HEAD";
  terms.http11 = http11;
  // A proxy that reads any of the Connection fields as asking to close will not
  // send more on this connection, or sends another client's request after
  // bytes it thinks end this one: close wins over keep-alive wherever it is.
  terms.wants_close = request.header_has_token("Connection", "close") || head_framing_in_doubt;
  terms.wants_keep_alive = http10 && !terms.wants_close && request.header_has_token("Connection", "keep-alive");
  // No handler here reads a body, so a 100 Continue is never sent.
  terms.unread_continue = expects_continue && http11 && body.present();
  Response response(connection.writer, body, terms);

  if (!expects_continue && !expect.empty()) {
    response.set_header("Connection", "close");
    response.set_status(417);
    response.finish();
    report(connection, request, head, response);
    return after_closing(body);
  }

  std::exception_ptr escaped;
  {
    HandlerWatch watch(connection, body);
    try {
      connection.router.serve(response, request);
    } catch (...) {
      escaped = std::current_exception();
    }
  }
  warn_about_semicolon(request);
  if (escaped) {
    // Nothing more of the answer is sent than what already left the response
    // buffer; the client sees the connection close.
    log_panic(connection.remote_address, escaped);
    connection.scope->cancel();
    (void)connection.writer.flush();
    report(connection, request, head, response);
    return After::kClose;
  }
  request.scope->cancel();
  response.finish();
  report(connection, request, head, response);
  if (response.keep_connection() && !body.remains()) return After::kNextRequest;
  return response.body_limit_hit() ? After::kLingeringClose : after_closing(body);
}

}  // namespace vandrel::http
