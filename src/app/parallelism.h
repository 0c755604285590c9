// The parallelism limit: how many threads may execute the program's work at once.
#pragma once

#include <cstdint>

namespace vandrel {

// Binds the process to its first `cores` allowed processors, so that at most that
// many threads run at the same instant while any number may wait (on the network,
// the database or a timer). Threads made afterwards inherit the binding. Asking for
// more processors than the process may use leaves it on all of them.
void set_parallelism_limit(int64_t cores);

}  // namespace vandrel
