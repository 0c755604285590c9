// The driver's process-wide set-up, done once before its first use.
#pragma once

namespace vandrel::store {

// Sends the driver's log messages nowhere: standard output and standard error
// carry only the program's own lines, and a failure that matters reaches its
// caller as a value. Safe to call before the driver has initialised itself.
void silence_driver_log();

// Initialises the driver with its log silenced, and removes the name of its
// shared-memory counters so that no run leaves one behind. Safe to call any
// number of times, from any thread.
void init_driver();

}  // namespace vandrel::store
