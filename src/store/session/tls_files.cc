// Reading the connection string's TLS files with OpenSSL, as the driver will.
#include "store/session/tls_files.h"

#include "store/session/openssl_handles.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace vandrel::store {
namespace {

// The options' names as people write them (the driver keeps them in lower case).
constexpr const char* kCaFile = "tlsCAFile";
constexpr const char* kKeyFile = "tlsCertificateKeyFile";
// What an encrypted key in PEM holds, in PKCS#8 or in OpenSSL's older form.
constexpr const char* kEncryptedMarks[] = {"-----BEGIN ENCRYPTED PRIVATE KEY-----", "Proc-Type: 4,ENCRYPTED"};

// OpenSSL's reason for the last failure on this thread, the queue emptied.
std::string openssl_reason() { return take_openssl_reason().value_or("unknown reason"); }

Result<BioHandle> open_file(const char* option, const char* path) {
  BioHandle bio(BIO_new_file(path, "r"));
  if (!bio) {
    const int error = errno;
    ERR_clear_error();
    return Error{std::string(option) + " " + path + ": cannot be opened: " + std::strerror(error)};
  }
  return bio;
}

Status check_certificate(const char* option, const char* path, BIO* bio) {
  X509Handle cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  if (!cert) return Error{std::string(option) + " " + path + ": holds no certificate: " + openssl_reason()};
  return {};
}

// Whether the PEM file at `path` holds an encrypted key.
bool holds_encrypted_key(const char* path) {
  BioHandle bio(BIO_new_file(path, "r"));
  if (!bio) return false;
  std::string text;
  char buffer[4096];
  for (int got; (got = BIO_read(bio.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  for (const char* mark : kEncryptedMarks) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Status check_tls_files(const mongoc_uri_t* uri) {
  if (!mongoc_uri_get_tls(uri)) return {};
  if (const char* ca_file = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCAFILE, nullptr)) {
    auto bio = open_file(kCaFile, ca_file);
    if (!bio) return bio.error();
    if (auto read = check_certificate(kCaFile, ca_file, bio->get()); !read) return read;
  }
  const char* key_file = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILE, nullptr);
  if (!key_file) return {};
  const char* password = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, nullptr);
  {
    auto bio = open_file(kKeyFile, key_file);
    if (!bio) return bio.error();
    if (auto read = check_certificate(kKeyFile, key_file, bio->get()); !read) return read;
  }
  // The key may stand before or after the certificate: read the file again for it.
  auto bio = open_file(kKeyFile, key_file);
  if (!bio) return bio.error();
  KeyHandle key(
      PEM_read_bio_PrivateKey(bio->get(), nullptr, give_key_password, const_cast<char*>(password)));
  if (key) return {};
  const std::string reason = openssl_reason();
  const std::string where = std::string(kKeyFile) + " " + key_file + ": ";
  if (holds_encrypted_key(key_file)) {
    return Error{where + (password ? "tlsCertificateKeyFilePassword does not decrypt its private key"
                                   : "its private key is encrypted and no tlsCertificateKeyFilePassword is given")};
  }
  return Error{where + "its private key cannot be read: " + reason};
}

}  // namespace vandrel::store
