// RAII wrappers of the OpenSSL objects that the TLS checks hold (tls_files.h,
// tls_probe.h), and the two small pieces of OpenSSL plumbing both use.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

namespace vandrel::store {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct SslContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using BioHandle = std::unique_ptr<BIO, BioFree>;
using X509Handle = std::unique_ptr<X509, X509Free>;
using KeyHandle = std::unique_ptr<EVP_PKEY, KeyFree>;
using SslContextHandle = std::unique_ptr<SSL_CTX, SslContextFree>;
using SslHandle = std::unique_ptr<SSL, SslFree>;

// A password callback (pem_password_cb) that hands OpenSSL the key's password given
// as its user data, if any; without one an encrypted key fails to read rather than
// OpenSSL asking on the terminal.
int give_key_password(char* buffer, int size, int, void* password);

// OpenSSL's reason for the last failure on this thread ("bad decrypt", ...), if it
// gave one; the error queue is emptied, so that nothing of it is left for the driver.
std::optional<std::string> take_openssl_reason();

}  // namespace vandrel::store
