// src/app: the program: entry point, command-line options, parallelism and the
// start-up sequence. It may include every other folder; nothing includes it.
//
// The program's life: parse the options, connect the database session and prove it
// with a ping, serve HTTP until the listener fails (status 1) or SIGQUIT stops it
// (the requests in flight finish within -drain; status 0), then disconnect and end.
#pragma once

namespace vandrel {

// Runs the start-up sequence and serving; never returns (the process ends with the
// exit status of how it ended).
[[noreturn]] void run(int argc, char** argv);

}  // namespace vandrel
