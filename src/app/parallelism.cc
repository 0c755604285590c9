#include "app/parallelism.h"

#include <sched.h>

namespace vandrel {

void set_parallelism_limit(int64_t cores) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  if (cores >= CPU_COUNT(&allowed)) return;

  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int64_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &chosen);
    ++taken;
  }
  sched_setaffinity(0, sizeof chosen, &chosen);
}

}  // namespace vandrel
