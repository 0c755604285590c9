// The probe's handshake over a blocking socket with send and receive timeouts.
#include "store/session/tls_probe.h"

#include "store/session/openssl_handles.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

namespace vandrel::store {
namespace {

struct AddressesFree {
  void operator()(addrinfo* addresses) const { freeaddrinfo(addresses); }
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A connected socket to host:port with `limit` on each send and receive (the connect
// included), or -1.
int connect_to(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, AddressesFree> addresses(found);
  timeval bound{};
  bound.tv_sec = static_cast<time_t>(limit.count() / 1000);
  bound.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  for (addrinfo* at = addresses.get(); at; at = at->ai_next) {
    const int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (connect(fd, at->ai_addr, at->ai_addrlen) == 0) return fd;
    close(fd);
  }
  return -1;
}

}  // namespace

std::optional<std::string> tls_alert_from(const mongoc_uri_t* uri, std::string_view address,
                                          std::chrono::milliseconds limit) {
  if (!mongoc_uri_get_tls(uri)) return std::nullopt;
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port(address.substr(colon + 1));

  SslContextHandle context(SSL_CTX_new(TLS_client_method()));
  if (!context) return take_openssl_reason();
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  if (const char* key_file = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILE, nullptr)) {
    const char* password = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, nullptr);
    SSL_CTX_set_default_passwd_cb(context.get(), give_key_password);
    SSL_CTX_set_default_passwd_cb_userdata(context.get(), const_cast<char*>(password));
    // A certificate that cannot be loaded is named before connecting (tls_files.h);
    // the handshake then goes on without it.
    if (SSL_CTX_use_certificate_chain_file(context.get(), key_file) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), key_file, SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
    }
  }
  const Socket socket(connect_to(host, port, limit));
  if (socket.get() < 0) return std::nullopt;
  SslHandle ssl(SSL_new(context.get()));
  if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) return take_openssl_reason();
  SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  if (SSL_connect(ssl.get()) != 1) return take_openssl_reason();
  // Nothing is sent: a server that takes this client waits for a command, and the
  // read ends by the limit; one that refuses it sends its alert at once.
  char byte;
  const int got = SSL_read(ssl.get(), &byte, 1);
  if (got > 0) return std::nullopt;
  if (SSL_get_error(ssl.get(), got) != SSL_ERROR_SSL) {
    ERR_clear_error();
    return std::nullopt;
  }
  return take_openssl_reason();
}

}  // namespace vandrel::store
