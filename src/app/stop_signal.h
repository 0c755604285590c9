// The stop signals. SIGQUIT asks the server to stop gracefully (the drain of
// src/http), a second SIGQUIT ends the drain at once. SIGTERM, SIGINT and SIGHUP
// end the process at once, whatever the parent left them at (a non-interactive
// shell starts background jobs with SIGINT and SIGQUIT ignored) and whatever the
// process id: by the signal itself where the kernel delivers it, else (process 1 of
// a PID namespace, as in a container, never gets a signal left at its default
// action) with the status 128 + the signal's number, as a shell reports an end by
// a signal. With an access log written to a file, SIGUSR1 has it opened again
// (after log rotation renamed it); otherwise SIGUSR1 keeps its default.
//
// SIGQUIT and SIGUSR1 are blocked in every thread and taken by one thread of its
// own with sigwait, so no work runs in a signal handler; the handler of the other
// three only ends the process.
#pragma once

#include <functional>
#include <memory>

#include "http/drain.h"

namespace vandrel {

// Blocks SIGQUIT in the calling thread, and so in every thread started from it
// afterwards, and has SIGTERM, SIGINT and SIGHUP end the process (unblocked, with
// their handler). Called first in the program, before any thread starts; a SIGQUIT
// that comes before watch_stop_signal() waits until then.
void block_stop_signal();

// Blocks SIGUSR1 the same way; called before any thread starts but the main one.
void block_reopen_signal();

// Starts the thread that takes SIGQUIT: the first begins the stop of `drain`,
// every later one cuts it (ends the wait for the requests in flight). With
// `reopen`, it takes SIGUSR1 too and runs `reopen` for each.
void watch_stop_signal(std::shared_ptr<http::Drain> drain, std::function<void()> reopen = {});

}  // namespace vandrel
