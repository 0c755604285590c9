#include "app/memory_policy.h"

#include <malloc.h>

namespace vandrel {
namespace {

// Blocks from this size up are mapped on their own. Setting it also stops the
// allocator from raising it after each free, which would move a download's 1 MiB
// read buffer and its multi-MiB reply buffers into arenas that are never trimmed.
constexpr int kMapThreshold = 256 * 1024;

}  // namespace

void set_memory_policy() { mallopt(M_MMAP_THRESHOLD, kMapThreshold); }

}  // namespace vandrel
