// The driver's process-wide set-up, done once before its first use.
#pragma once

namespace vandrel::store {

// Initialises the driver and sends its log messages nowhere: standard output and
// standard error carry only the program's own lines, and a failure that matters
// reaches its caller as a value. Safe to call any number of times, from any thread.
void init_driver();

}  // namespace vandrel::store
