#include "store/session/driver.h"

#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace vandrel::store {
namespace {

void discard_log(mongoc_log_level_t, const char*, const char*, void*) {}

}  // namespace

void silence_driver_log() { mongoc_log_set_handler(discard_log, nullptr); }

void init_driver() {
  static std::once_flag once;
  std::call_once(once, [] {
    silence_driver_log();
    mongoc_init();
    // The driver keeps its statistics counters in a shared-memory segment named
    // after the process, which only mongoc_cleanup removes. This program ends with
    // _exit, or by a signal, so the segment would outlive every run and a later
    // process given the same pid would find its name taken. Removing the name now
    // keeps the counters working in this process and leaves nothing behind.
    shm_unlink(("/mongoc-" + std::to_string(getpid())).c_str());
  });
}

}  // namespace vandrel::store
