// The texts are those of Go's net/http server, byte for byte, so that clients
// and monitors see the same refusals from this server as from a Go one.
#include "http/refusal.h"

#include "http/status_text.h"

namespace vandrel::http {
namespace {

constexpr std::string_view kRefusalFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// 501 does not echo the transfer coding back, so that nothing the client sent
// ends up in the answer.
constexpr std::string_view kUnsupportedTransferEncoding = "Unsupported transfer encoding";

}  // namespace

std::string refusal_answer(const Refusal& refusal) {
  std::string status = std::to_string(refusal.status) + " " + std::string(status_text(refusal.status));
  if (refusal.status == 501) {
    return "HTTP/1.1 " + status + std::string(kRefusalFields) + std::string(kUnsupportedTransferEncoding);
  }
  if (!refusal.reason.empty()) status += ": " + refusal.reason;
  return "HTTP/1.1 " + status + std::string(kRefusalFields) + status;
}

}  // namespace vandrel::http
