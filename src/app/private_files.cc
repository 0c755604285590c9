/*
 * Turns the private-file options into process-wide state: the uploads switch in CONFIG, the
 * registered link check and flags::mongo_uri. run() calls both functions after CONFIG is set and
 * the options are parsed, and before it connects, because the session is built from
 * flags::mongo_uri.
 */
#include "app/private_files.h"

#include <memory>
#include <string>

#include "app/options.h"
#include "common/config.h"
#include "common/secret_file.h"
#include "http/server_log.h"
#include "web/link_keys.h"
#include "web/signed_link.h"

namespace vandrel {
namespace {

bool is_line_end_or_blank(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

}  // namespace

Status set_up_private_files() {
  // Stands before the early return, so -uploads takes effect without a key file too.
  CONFIG->UntrustedUploads = flags::uploads == kUploadsUntrusted;
  if (flags::link_keys.empty()) return {};
  const std::string what = "key file " + flags::link_keys;
  if (flags::link_max_age < kSecond) return Error{"-linkmaxage must be 1s or more with -linkkeys"};
  Result<SecretFile> file = read_secret_file(flags::link_keys);
  if (!file) return Error{what + ": " + file.error().message};
  Result<web::LinkKeys> keys = web::parse_link_keys(file->text);
  if (!keys) return Error{what + ": " + keys.error().message};
  if (file->readable_by_others) http::server_log(readable_by_others_warning("key file", flags::link_keys));
  // The division drops fractions of a second: 90.5s becomes 90. The check above for at least
  // kSecond keeps the result from being 0.
  web::require_signed_links(std::make_shared<web::LinkCheck>(std::move(*keys), flags::link_max_age / kSecond));
  return {};
}

Status read_uri_file() {
  if (flags::mongo_uri_file.empty()) return {};
  const std::string what = "connection string file " + flags::mongo_uri_file;
  Result<SecretFile> file = read_secret_file(flags::mongo_uri_file);
  if (!file) return Error{what + ": " + file.error().message};
  std::string_view text = file->text;
  while (!text.empty() && is_line_end_or_blank(text.back())) text.remove_suffix(1);
  while (!text.empty() && is_line_end_or_blank(text.front())) text.remove_prefix(1);
  if (text.empty()) return Error{what + ": empty"};
  // Blanks and line ends are already trimmed from both ends, so "uri\r\n" passes, while "a\nb" is
  // refused.
  if (text.find('\n') != std::string_view::npos) return Error{what + ": more than one line"};
  if (file->readable_by_others) http::server_log(readable_by_others_warning("connection string file", flags::mongo_uri_file));
  flags::mongo_uri = std::string(text);
  return {};
}

}  // namespace vandrel
