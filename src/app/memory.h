// How the process's memory is given back after a burst of connections.
#pragma once

namespace vandrel {

// Sets glibc's allocator so that large blocks (the buffers of deliveries, the batches
// of chunks that the driver reads) are mappings of their own, returned to the system
// as each is freed, instead of arena memory that stays resident after a burst. Call
// once, before the first thread starts; silent, and harmless where it does not apply.
void configure_memory_release();

}  // namespace vandrel
