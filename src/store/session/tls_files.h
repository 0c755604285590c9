// The files that a connection string names for TLS, read once before connecting.
//
// The driver reads the CA file and the client's certificate and key only when it
// opens a connection, and when one cannot be read, every connection fails with
// "Failed initialize TLS state." and nothing of which file or why. Reading them here
// first names the file and the reason (a missing file, a file without a
// certificate, a key whose password is wrong or missing); the key's password never
// appears in the text.
#pragma once

#include <mongoc/mongoc.h>

#include "common/result.h"

namespace vandrel::store {

// Whether the CA file (tlsCAFile) and the client's certificate and key
// (tlsCertificateKeyFile, its key decrypted with tlsCertificateKeyFilePassword) of a
// connection string with TLS on can be read; a connection string without TLS or
// without these files passes.
Status check_tls_files(const mongoc_uri_t* uri);

}  // namespace vandrel::store
