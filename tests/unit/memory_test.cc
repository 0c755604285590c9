// The allocator setting made at start-up: a large block is a mapping of its own
// (returned to the system when freed) even after such a block was freed, which by
// glibc's default would raise its threshold so that the next ones come from an arena.
#include "app/memory.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace vandrel {
namespace {

// The number of blocks that glibc holds as mappings of their own.
std::size_t mapped_blocks() { return mallinfo2().hblks; }

// Allocates and touches `size` bytes, so that the compiler keeps the block.
void* touched_block(std::size_t size) {
  void* block = std::malloc(size);
  std::memset(block, 1, size);
  asm volatile("" : : "r"(block) : "memory");
  return block;
}

TEST(MemoryReleaseTest, LargeBlocksStayMappingsOfTheirOwnAfterOneIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes have an allocator of their own";
#endif
  configure_memory_release();
  constexpr std::size_t kSizes[] = {256 * 1024, 1024 * 1024, 4 * 1024 * 1024};
  for (const std::size_t size : kSizes) {
    std::free(touched_block(size));  // by glibc's default, this raises its threshold past `size`
    const std::size_t before = mapped_blocks();
    void* block = touched_block(size);
    EXPECT_EQ(mapped_blocks(), before + 1) << size << " bytes came from an arena";
    std::free(block);
    EXPECT_EQ(mapped_blocks(), before) << size << " bytes were not returned";
  }
}

}  // namespace
}  // namespace vandrel
