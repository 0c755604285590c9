// A TLS handshake of the program's own with a server, to learn why it ends the
// driver's connections after their handshake.
//
// A server that requires a client certificate (or takes none that this client
// has) accepts the TLS 1.3 handshake and then sends an alert and closes; the driver
// then says only "Failed to read 4 bytes: socket error or timeout", as for any lost
// connection. This probe shakes hands with the connection string's client
// certificate, if any, sends nothing, and waits briefly for what the server sends
// first: the alert's text names the cause ("tlsv13 alert certificate required").
// It verifies nothing of the server (the driver's own checks do that) and sends no
// data.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::store {

// The text of the TLS alert by which the server at `address` ("host:port", "[v6]:port")
// refuses this client, or nothing when it sends none within `limit` (it answers,
// closes without an alert, cannot be reached, or the connection string has no TLS).
std::optional<std::string> tls_alert_from(const mongoc_uri_t* uri, std::string_view address,
                                          std::chrono::milliseconds limit);

}  // namespace vandrel::store
