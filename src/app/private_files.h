// private_files: what start-up reads from files of secrets, so that no secret stands
// on the command line where `ps` shows it: the keys of signed links (-linkkeys,
// -linkmaxage), the trust in stored files (-uploads), and the connection string
// (-urifile). Each fault is one line that names the file and its cause, never the
// secret.
#pragma once

#include "common/result.h"

namespace vandrel {

// Sets up the link check of file requests from -linkkeys, when it is set, and the
// delivery of untrusted uploads from -uploads. Writes a warning line for a key file
// that every user may read. Fails for a key file that cannot be read, holds no key,
// a malformed line, a key under 32 bytes or a name twice, and for a largest
// lifetime of 0 or less.
Status set_up_private_files();

// Replaces the -uri connection string by the first line of -urifile, when it is set.
// Writes a warning line for a file that every user may read. Fails for a file that
// is missing, unreadable or empty.
Status read_uri_file();

}  // namespace vandrel
