// The database client's settings, built once from the `timeout` option and the
// connection string before connecting.
//
// The program sets the Stable API version, the read preference (primaryPreferred)
// and the three timeouts; then the connection string applies, and wherever it names
// one of these settings its value wins. A connection string that cannot be parsed or
// whose settings contradict each other is not refused here: the failure is kept and
// reported by the connect.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "store/session/mongo_handles.h"

namespace vandrel::store {

struct ClientSettings {
  std::string connection_string;  // as given on the command line
  UriHandle uri;                  // parsed, with the program's settings applied; null on failure
  std::optional<Error> failure;   // why the connection string was refused

  // Each length of time in nanoseconds: 0 means no limit, a negative value makes
  // what it bounds fail at once.
  int64_t operation_timeout_ns = 0;
  int64_t socket_timeout_ns = 0;
  int64_t connect_timeout_ns = 0;
  // What the driver's pools apply to each send and each wait for a reply: the socket
  // timeout, but never beyond the operation timeout, which would end the operation
  // first. A socket timeout of 0 (no limit) gives the operation timeout.
  int64_t pool_socket_timeout_ns = 0;
  std::chrono::milliseconds server_selection_timeout{30000};
  bool retry_reads = true;
};

// "timeoutMS" is a signed 64-bit count of milliseconds, as every driver that knows it
// reads it; a value that is no such integer makes the connection string refused
// ("error parsing uri"), as the driver refuses its own options. A count beyond what
// the operation timeout's nanoseconds hold (about 292 years) stands for the longest.
inline constexpr std::string_view kTimeoutMsOption = "timeoutMS";

// The options of a connection string, keys in lower case, values unescaped.
// The driver drops options it does not know (such as timeoutMS), so they are read here.
std::map<std::string, std::string> connection_string_options(std::string_view connection_string);

ClientSettings build_client_settings(int64_t timeout_ns, const std::string& connection_string);

// The connection string with its password, if any, replaced by a mask.
std::string mask_password(std::string_view connection_string);

// `text` with every occurrence of the connection string's password masked, so that
// a driver message that quotes the connection string never shows it.
std::string mask_password_in(std::string text, std::string_view connection_string);

}  // namespace vandrel::store
