// glibc serves a block above its mmap threshold (128 KiB at start) with a mapping of
// its own and unmaps it when it is freed. By default, freeing such a block raises the
// threshold to the block's size (up to 32 MiB), so that from then on the buffers of
// deliveries and the batches of chunks come from the arenas, one per thread group;
// what is freed in the middle of an arena's heap stays resident. After a burst of
// 2,000 slow downloads that left about 550 MiB behind; with the threshold fixed, about
// 50 MiB (docs/operating.md, "Memory after a burst"). Setting it also switches the dynamic raise off.
#include "app/memory.h"

#include <malloc.h>

namespace vandrel {
namespace {

constexpr int kMmapThreshold = 128 * 1024;

}  // namespace

void configure_memory_release() { (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold); }

}  // namespace vandrel
