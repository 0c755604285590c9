// How the process takes memory from the system and gives it back.
#pragma once

namespace vandrel {

// Large blocks (read buffers, the driver's reply buffers) are mapped on their own and
// returned to the system when freed, so that memory goes back near its idle size after
// a burst of downloads instead of staying in the allocator's per-thread arenas.
void set_memory_policy();

}  // namespace vandrel
