#include "store/driver.h"

#include <mongoc/mongoc.h>

#include <mutex>

namespace vandrel::store {
namespace {

void discard_log(mongoc_log_level_t, const char*, const char*, void*) {}

}  // namespace

void init_driver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(discard_log, nullptr);
  });
}

}  // namespace vandrel::store
