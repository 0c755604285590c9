// The limit on open files: every connection takes a descriptor, so the process
// starts with as many as it is allowed.
#pragma once

namespace vandrel {

// Raises the soft limit on open files (RLIMIT_NOFILE) to the hard limit, so that the
// number of connections is bounded by what the administrator allows rather than by
// the soft default (often 1024). A failure leaves the old limit, silently: the
// server then serves as many connections as that allows.
void raise_open_files_limit();

}  // namespace vandrel
