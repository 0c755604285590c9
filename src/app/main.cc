// vandrel: a read-only HTTP server for files stored in MongoDB GridFS.
#include "app/startup.h"
#include "store/session/driver.h"

// The driver initialises itself as it is loaded, before main, and logs to standard
// error when that goes wrong (a counters segment whose name is taken). The
// executable's pre-initialisers run before any library's initialiser, so the log
// is silenced first.
[[gnu::section(".preinit_array"), gnu::used]] static void (*const silence_driver_early)(int, char**, char**) =
    [](int, char**, char**) { vandrel::store::silence_driver_log(); };

int main(int argc, char** argv) { vandrel::run(argc, argv); }
