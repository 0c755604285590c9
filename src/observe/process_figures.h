// The process's own figures, read from /proc when the metrics page is asked for.
#pragma once

#include <cstdint>

namespace vandrel::observe {

struct ProcessFigures {
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double threads = 0;
  double open_descriptors = 0;
  double max_descriptors = 0;  // the soft limit on open files
  double cpu_seconds = 0;      // user and system time
  double start_time = 0;       // seconds since the Unix epoch
};

ProcessFigures read_process_figures();

}  // namespace vandrel::observe
