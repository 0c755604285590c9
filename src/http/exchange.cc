// The order of steps follows Go's net/http server: Expect is checked before
// any handler runs; the request scope is cancelled as soon as the handler
// returns (with its body source done), before the answer is completed; the semicolon warning is written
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

// Why the body fell short of its declared length, if it did: the drain's cut of
// the connection, a connection that failed, or else the answer's own bytes.
BodyCut body_cut(const ConnectionParts& connection, const Response& response) {
  if (!response.body_short()) return BodyCut::kNone;
  if (connection.cut_by_drain) return BodyCut::kDrain;
  if (response.connection_lost()) return BodyCut::kClient;
  return BodyCut::kSource;
}

// Tells the connection's observer, if any, of the exchange whose answer is done.
void report(const ConnectionParts& connection, const Request& request, int major, int minor,
            const Response& response) {
  if (!connection.observer) return;
  const std::string request_line = request.method + " " + request.target + " HTTP/" + std::to_string(major) +
                                   "." + std::to_string(minor);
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
  record.cut = body_cut(connection, response);
  connection.observer->exchange_ended(record);
}

Exchange::After after_closing(const RequestBody& body) {
  return body.remains() ? Exchange::After::kLingeringClose : Exchange::After::kClose;
}

bool expects_continue(const Request& request) {
  return has_token(request.header("Expect").value_or(""), "100-continue");
}

}  // namespace

Response::Terms Exchange::terms_for(const Request& request, const RequestHead& head, const RequestBody& body) {
  const bool http10 = head.major == 1 && head.minor == 0;
  Response::Terms terms;
  terms.head_method = request.method == "HEAD";
  terms.http11 = head.at_least(1, 1);
  // A proxy that reads any of the Connection fields as asking to close will not
  // send more on this connection, or sends another client's request after
  // bytes it thinks end this one: close wins over keep-alive wherever it is.
  terms.wants_close = request.header_has_token("Connection", "close") || head.framing.in_doubt;
  terms.wants_keep_alive = http10 && !terms.wants_close && request.header_has_token("Connection", "keep-alive");
  // No handler here reads a body, so a 100 Continue is never sent.
  terms.unread_continue = expects_continue(request) && terms.http11 && body.present();
  return terms;
}

Exchange::Exchange(const ConnectionParts& connection, RequestHead head, ConnectionReader::Clock::time_point deadline,
                   Routing routing)
    : connection_(connection),
      routing_(routing),
      major_(head.major),
      minor_(head.minor),
      body_(connection.reader, head.framing, deadline),
      request_(make_request(head, connection)),
      expectation_unmet_(!expects_continue(request_) && !request_.header("Expect").value_or("").empty()),
      response_(connection.writer, body_, terms_for(request_, head, body_)),
      reads_body_first_(!expectation_unmet_ && body_.remains() && response_.drains_request_body()) {}

Exchange::~Exchange() = default;

bool Exchange::run() {
  if (expectation_unmet_) {
    response_.set_header("Connection", "close");
    response_.set_status(417);
    response_.finish();
    return false;
  }
  try {
    connection_.router.serve(response_, request_, routing_);
  } catch (...) {
    escaped_ = std::current_exception();
  }
  if (escaped_ || !response_.source()) {
    end_handler();
    return false;
  }
  return true;
}

bool Exchange::send_next() {
  ++parts_sent_;
  try {
    if (response_.source()->write_next(response_)) return true;
  } catch (...) {
    escaped_ = std::current_exception();
  }
  response_.drop_source();
  end_handler();
  return false;
}

void Exchange::end_handler() {
  warn_about_semicolon(request_);
  if (escaped_) {
    // Nothing more of the answer is sent than what already left the response
    // buffer; the client sees the connection close.
    log_panic(connection_.remote_address, escaped_);
    connection_.scope->cancel();
    (void)connection_.writer.flush();
    return;
  }
  request_.scope->cancel();
  response_.finish();
}

Exchange::After Exchange::conclude() {
  report(connection_, request_, major_, minor_, response_);
  if (expectation_unmet_) return after_closing(body_);
  if (escaped_) return After::kClose;
  if (response_.keep_connection() && !body_.remains()) return After::kNextRequest;
  return response_.body_limit_hit() ? After::kLingeringClose : after_closing(body_);
}

}  // namespace vandrel::http
