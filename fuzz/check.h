// The property check of the fuzz targets: a property that does not hold stops
// the run the way a sanitizer report does (abort), so that libFuzzer saves the
// input as a crash and scripts/fuzz fails.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (false)
