// Building the client settings: our own checks of the connection string first (the
// driver accepts some contradictions silently and words others differently), then the
// driver's parse, then the program's settings wherever the connection string is silent.
#include "store/session/client_settings.h"

#include "store/session/driver.h"
#include "store/session/time_limits.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <vector>

namespace vandrel::store {
namespace {

constexpr std::string_view kStandardScheme = "mongodb://";
constexpr std::string_view kSrvScheme = "mongodb+srv://";
constexpr std::string_view kPasswordMask = "xxxxx";
constexpr int64_t kDefaultMaxPoolSize = 100;
// The driver reads maxPoolSize=0 as 1; no limit is a pool too large to fill.
constexpr int32_t kUnlimitedPoolSize = 1 << 20;
// The driver's own selection wait is kept short: the session chooses servers in
// slices of it, so that a scope's deadline or cancellation ends the wait promptly.
constexpr int32_t kSelectionSliceMs = 100;
constexpr std::array<std::string_view, 5> kReadPreferenceModes = {
    "primary", "primarypreferred", "secondary", "secondarypreferred", "nearest"};
constexpr std::array<std::string_view, 7> kAuthMechanisms = {
    "SCRAM-SHA-1", "SCRAM-SHA-256", "MONGODB-X509", "MONGODB-AWS", "GSSAPI", "PLAIN", "MONGODB-CR"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string unescape(std::string_view text) {
  std::string in(text);
  char* raw = mongoc_uri_unescape(in.c_str());
  if (!raw) return in;
  std::string out = raw;
  bson_free(raw);
  return out;
}

// The parts of a connection string that the checks below need.
struct Parts {
  bool srv = false;
  std::string userinfo;  // before the '@', still escaped
  std::vector<std::string> hosts;
  std::map<std::string, std::string> options;
};

// Splits "scheme://[userinfo@]hosts[/[db]][?options]". A password may hold an
// unescaped '@' or '/', so the userinfo ends at the last '@' before the options.
std::optional<Parts> split(std::string_view text) {
  Parts parts;
  if (text.starts_with(kSrvScheme)) {
    parts.srv = true;
    text.remove_prefix(kSrvScheme.size());
  } else if (text.starts_with(kStandardScheme)) {
    text.remove_prefix(kStandardScheme.size());
  } else {
    return std::nullopt;
  }
  std::string_view query;
  if (auto q = text.find('?'); q != std::string_view::npos) {
    query = text.substr(q + 1);
    text = text.substr(0, q);
  }
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = text.substr(0, at);
    text.remove_prefix(at + 1);
  }
  text = text.substr(0, text.find('/'));
  for (size_t start = 0; start <= text.size();) {
    size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) parts.hosts.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  parts.options = connection_string_options(std::string(kStandardScheme) + "?" + std::string(query));
  return parts;
}

bool option_is_true(const Parts& parts, const std::string& key) {
  auto it = parts.options.find(key);
  return it != parts.options.end() && lower(it->second) == "true";
}

std::optional<int64_t> option_int(const Parts& parts, const std::string& key) {
  auto it = parts.options.find(key);
  if (it == parts.options.end()) return std::nullopt;
  try {
    size_t used = 0;
    long long value = std::stoll(it->second, &used);
    if (used == it->second.size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The combinations of settings that the client refuses, with their reasons.
std::optional<Error> check_combinations(const Parts& parts) {
  auto invalid = [](std::string reason) { return Error{"error validating uri: " + reason}; };
  const bool direct = option_is_true(parts, "directconnection");
  const bool load_balanced = option_is_true(parts, "loadbalanced");
  const bool replica_set = parts.options.contains("replicaset");
  const int64_t srv_max_hosts = option_int(parts, "srvmaxhosts").value_or(0);

  if (direct && parts.hosts.size() > 1) return invalid("a direct connection cannot be made if multiple hosts are specified");
  if (direct && parts.srv) return invalid("a direct connection cannot be made if an SRV URI is used");
  if (load_balanced && parts.hosts.size() > 1) return invalid("loadBalanced cannot be set to true if multiple hosts are specified");
  if (load_balanced && replica_set) return invalid("loadBalanced cannot be set to true if a replica set name is specified");
  if (load_balanced && direct) return invalid("loadBalanced cannot be set to true if the direct connection option is specified");
  if (srv_max_hosts > 0 && replica_set) return invalid("srvMaxHosts cannot be a positive value if a replica set name is specified");
  if (srv_max_hosts > 0 && load_balanced) return invalid("srvMaxHosts cannot be a positive value if loadBalanced is set to true");

  if (auto it = parts.options.find("authmechanism"); it != parts.options.end()) {
    const std::string mechanism = it->second;
    if (std::find(kAuthMechanisms.begin(), kAuthMechanisms.end(), mechanism) == kAuthMechanisms.end()) {
      return invalid("invalid auth mechanism");
    }
    if (mechanism.starts_with("SCRAM-") && parts.userinfo.find(':') == std::string::npos) {
      return invalid("password required for " + mechanism);
    }
  }

  if (auto it = parts.options.find("readpreference"); it != parts.options.end()) {
    const std::string mode = lower(it->second);
    if (std::find(kReadPreferenceModes.begin(), kReadPreferenceModes.end(), mode) == kReadPreferenceModes.end()) {
      return Error{"unknown read preference " + it->second};
    }
  }

  const int64_t max_pool = option_int(parts, "maxpoolsize").value_or(kDefaultMaxPoolSize);
  if (auto min_pool = option_int(parts, "minpoolsize"); min_pool && max_pool != 0 && *min_pool > max_pool) {
    return Error{"minPoolSize must be less than or equal to maxPoolSize, got minPoolSize=" + std::to_string(*min_pool) +
                 " maxPoolSize=" + std::to_string(max_pool)};
  }
  return std::nullopt;
}

// A length of time for one of the driver's int32 millisecond options: rounded up,
// at least 1 ms, and at most what the option holds.
int32_t to_option_ms(int64_t ns) {
  const int64_t ms = ns / 1'000'000 + (ns % 1'000'000 > 0 ? 1 : 0);
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

// The driver reads 0 as "use the default"; a long limit stands for no limit, and the
// shortest for one that fails at once.
int32_t connect_timeout_option(int64_t ns) { return ns == 0 ? INT32_MAX : to_option_ms(ns); }
int32_t socket_timeout_option(int64_t ns) { return ns == 0 ? INT32_MAX : ns < 0 ? 1 : to_option_ms(ns); }

bool has_read_preference(const mongoc_uri_t* uri) {
  if (mongoc_uri_has_option(uri, MONGOC_URI_READPREFERENCE)) return true;
  // Tags and maximum staleness are not kept among the options; ask the read preference.
  const mongoc_read_prefs_t* prefs = mongoc_uri_get_read_prefs_t(uri);
  return !bson_empty(mongoc_read_prefs_get_tags(prefs)) ||
         mongoc_read_prefs_get_max_staleness_seconds(prefs) != MONGOC_NO_MAX_STALENESS;
}

// A whole decimal number of milliseconds, optionally signed, that fits int64_t.
std::optional<int64_t> parse_ms(const std::string& text) {
  int64_t ms = 0;
  const char* end = text.data() + text.size();
  auto [stop, failure] = std::from_chars(text.data(), end, ms);
  if (text.empty() || failure != std::errc() || stop != end) return std::nullopt;
  return ms;
}

// The pool's socket timeout: the smaller of the socket timeout and the operation
// timeout, where 0 in either means that it sets no limit.
int64_t pool_socket_timeout(int64_t socket_ns, int64_t operation_ns) {
  if (operation_ns == 0) return socket_ns;
  if (socket_ns == 0) return operation_ns;
  return std::min(socket_ns, operation_ns);
}

std::optional<Error> apply_program_settings(ClientSettings& settings, int64_t timeout_ns) {
  mongoc_uri_t* uri = settings.uri.get();
  if (!has_read_preference(uri)) {
    ReadPrefsHandle prefs(mongoc_read_prefs_new(MONGOC_READ_PRIMARY_PREFERRED));
    mongoc_uri_set_read_prefs_t(uri, prefs.get());
  }

  // The driver has already refused socketTimeoutMS and connectTimeoutMS values that
  // are no 32-bit integers; timeoutMS it does not know, so it is checked here.
  const auto options = connection_string_options(settings.connection_string);
  auto named_ns = [&](std::string_view key) -> std::optional<int64_t> {
    auto it = options.find(lower(key));
    if (it == options.end()) return std::nullopt;
    if (auto ms = parse_ms(it->second)) return saturating_ms_to_ns(*ms);
    return std::nullopt;
  };
  if (auto it = options.find(lower(kTimeoutMsOption)); it != options.end() && !parse_ms(it->second)) {
    return Error{"error parsing uri: Unsupported value for \"" + std::string(kTimeoutMsOption) + "\": \"" + it->second +
                 "\""};
  }
  settings.operation_timeout_ns = named_ns(kTimeoutMsOption).value_or(timeout_ns);
  settings.socket_timeout_ns = named_ns(MONGOC_URI_SOCKETTIMEOUTMS).value_or(timeout_ns);
  settings.connect_timeout_ns = named_ns(MONGOC_URI_CONNECTTIMEOUTMS).value_or(timeout_ns);
  settings.pool_socket_timeout_ns = pool_socket_timeout(settings.socket_timeout_ns, settings.operation_timeout_ns);
  if (!mongoc_uri_has_option(uri, MONGOC_URI_CONNECTTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, connect_timeout_option(settings.connect_timeout_ns));
  }
  // Always set: the connection string's own value may be longer than the operation
  // timeout, and its 0 (or a negative value) the driver would read otherwise.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, socket_timeout_option(settings.pool_socket_timeout_ns));

  if (mongoc_uri_has_option(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS)) {
    settings.server_selection_timeout =
        std::chrono::milliseconds(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 30000));
  }
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kSelectionSliceMs);

  // Reads are retried by the session, under the operation's deadline; the driver's
  // own single retry would run outside it.
  settings.retry_reads = mongoc_uri_get_option_as_bool(uri, MONGOC_URI_RETRYREADS, true);
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_RETRYREADS, false);

  if (mongoc_uri_has_option(uri, MONGOC_URI_MAXPOOLSIZE) &&
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 0) == 0) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, kUnlimitedPoolSize);
  }
  return std::nullopt;
}

}  // namespace

std::map<std::string, std::string> connection_string_options(std::string_view connection_string) {
  std::map<std::string, std::string> options;
  auto q = connection_string.find('?');
  if (q == std::string_view::npos) return options;
  std::string_view query = connection_string.substr(q + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    options[lower(pair.substr(0, eq))] = unescape(pair.substr(eq + 1));
  }
  return options;
}

ClientSettings build_client_settings(int64_t timeout_ns, const std::string& connection_string) {
  init_driver();  // parsing may log, and nothing of the driver's may reach the output
  ClientSettings settings;
  settings.connection_string = connection_string;
  settings.operation_timeout_ns = settings.socket_timeout_ns = settings.connect_timeout_ns = timeout_ns;
  settings.pool_socket_timeout_ns = timeout_ns;

  if (auto parts = split(connection_string)) {
    if (auto refused = check_combinations(*parts)) {
      settings.failure = std::move(refused);
      return settings;
    }
  }
  bson_error_t error;
  settings.uri.reset(mongoc_uri_new_with_error(connection_string.c_str(), &error));
  if (!settings.uri) {
    settings.failure = Error{mask_password_in("error parsing uri: " + std::string(error.message), connection_string)};
    return settings;
  }
  if (auto refused = apply_program_settings(settings, timeout_ns)) {
    settings.failure = std::move(refused);
    settings.uri.reset();
  }
  return settings;
}

namespace {

// Options whose values are secrets as much as the password is.
constexpr std::array<std::string_view, 3> kSecretOptions = {
    "tlscertificatekeyfilepassword", "sslclientcertificatekeypassword", "authmechanismproperties"};

struct Span {
  size_t at, size;
};

// Where the password stands: from the first ':' of the user information to the last
// '@' of the string. This reads connection strings that the driver refuses too (any
// scheme, one slash, a '?' or '@' inside the password), and errs towards hiding more:
// an '@' among the options makes the mask reach up to it.
std::optional<Span> password_span(std::string_view text) {
  const size_t end = text.rfind('@');
  if (end == std::string_view::npos) return std::nullopt;
  size_t start = 0;
  if (const size_t slashes = text.find("//"); slashes < end) {
    start = slashes + 2;
  } else if (const size_t colon = text.find(':'); colon < end && colon + 1 < text.size() && text[colon + 1] == '/') {
    start = colon + 1;  // "scheme:/user:password@..."
    while (start < end && text[start] == '/') ++start;
  }
  const size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > end) return std::nullopt;
  return Span{colon + 1, end - colon - 1};
}

// The values of the secret options, where they stand among the options.
std::vector<Span> secret_option_spans(std::string_view text) {
  std::vector<Span> spans;
  const auto password = password_span(text);
  const size_t query = text.find('?', password ? password->at + password->size : 0);
  if (query == std::string_view::npos) return spans;
  for (size_t at = query + 1; at < text.size();) {
    const size_t end = std::min(text.find('&', at), text.size());
    const std::string_view pair = text.substr(at, end - at);
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      const std::string key = lower(pair.substr(0, eq));
      if (std::find(kSecretOptions.begin(), kSecretOptions.end(), key) != kSecretOptions.end()) {
        spans.push_back(Span{at + eq + 1, pair.size() - eq - 1});
      }
    }
    at = end + 1;
  }
  return spans;
}

std::vector<Span> secret_spans(std::string_view text) {
  std::vector<Span> spans = secret_option_spans(text);
  if (auto password = password_span(text)) spans.push_back(*password);
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.at > b.at; });
  return spans;
}

}  // namespace

std::string mask_password(std::string_view connection_string) {
  std::string masked(connection_string);
  // From the end backwards, so that each replacement leaves the earlier spans in place.
  for (const Span& span : secret_spans(connection_string)) masked.replace(span.at, span.size, kPasswordMask);
  return masked;
}

std::string mask_password_in(std::string text, std::string_view connection_string) {
  for (const Span& span : secret_spans(connection_string)) {
    const std::string raw(connection_string.substr(span.at, span.size));
    for (const std::string& secret : {raw, unescape(raw)}) {
      if (secret.empty()) continue;
      for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kPasswordMask.size())) {
        text.replace(at, secret.size(), kPasswordMask);
      }
    }
  }
  return text;
}

}  // namespace vandrel::store
