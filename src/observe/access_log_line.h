// The line that the access log writes for an exchange: the combined log format
// that nginx and Apache write by default, with the time the exchange took added,
// in seconds with millisecond precision, as nginx's $request_time:
//
//   192.0.2.7 - - [18/Dec/2026:09:15:02 +0100] "GET /6581f0c2a1b2c3d4e5f60718/a.mp4 HTTP/1.1" 206 1048576 "-" "curl/7.88.1" 0.012
//
// The time is when the request began to arrive, in local time. A status of 000
// means that no answer went out. Text that the client chose (request line,
// referrer, user agent) has its control bytes, bytes from 0x7F up, the double
// quote and the backslash written as \xHH, as nginx escapes them, so that no
// client can end a field or a line; an absent referrer or user agent is "-".
//
// An answer whose body ended before its declared length gets one more field,
// "cut=" and the cause: "database" (the file's bytes could not be read on),
// "client" (the client went away or stopped taking bytes) or "drain" (a graceful
// stop's drain time ran out). Whole answers end with the seconds.
#pragma once

#include <string>
#include <string_view>

#include "http/server_observer.h"

namespace vandrel::observe {

std::string access_log_line(const http::ExchangeRecord& exchange);

// The name of the cause of a cut body, as the access log and the metrics give it:
// "database", "client" or "drain"; empty for an answer that was not cut. In this
// server only file deliveries send bodies from a source that can fail, and their
// bytes come from the database.
std::string_view cut_cause_name(http::BodyCut cut);

// `text` with the bytes that nginx escapes in its log written as \xHH.
std::string escape_log_text(std::string_view text);

// The address part of "ip:port" or "[ipv6]:port".
std::string_view address_without_port(std::string_view address);

}  // namespace vandrel::observe
