// The chunk index of a chunk document: which values of `n` count, and as what.
#include "store/gridfs/chunk_index.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/session/mongo_handles.h"

namespace vandrel::store {
namespace {

// A set `index` means the read must succeed, and `failure` is then never compared, so those rows
// leave it empty.
struct IndexCase {
  const char* name;
  // A plain function pointer: the rows' lambdas convert to it only while they capture nothing, so
  // each keeps its value in its own body.
  void (*append_n)(bson_t*);          // nothing appended: no `n`
  std::optional<std::int32_t> index;      // the index read, or none
  std::string_view failure;               // the failure when none
};

// An int64 counts by its low 32 bits, read as signed: 2^32 + 2 gives 2, and 2^31 gives INT32_MIN.
// A double is refused even when whole, as 2.0 is.
TEST(ChunkIndexTest, ReadsTheIndexByOneRule) {
  const IndexCase cases[] = {
      {"int32", [](bson_t* d) { BSON_APPEND_INT32(d, "n", 7); }, 7, {}},
      {"int32 zero", [](bson_t* d) { BSON_APPEND_INT32(d, "n", 0); }, 0, {}},
      {"int32 largest", [](bson_t* d) { BSON_APPEND_INT32(d, "n", INT32_MAX); }, INT32_MAX, {}},
      {"negative int32", [](bson_t* d) { BSON_APPEND_INT32(d, "n", -1); }, -1, {}},
      {"int64 in range", [](bson_t* d) { BSON_APPEND_INT64(d, "n", 7); }, 7, {}},
      {"int64 at the int32 bound", [](bson_t* d) { BSON_APPEND_INT64(d, "n", INT32_MAX); }, INT32_MAX, {}},
      {"int64 beyond int32: its low 32 bits",
       [](bson_t* d) { BSON_APPEND_INT64(d, "n", (std::int64_t{1} << 32) + 2); }, 2, {}},
      {"int64 beyond int32 with the sign bit of the low 32 set",
       [](bson_t* d) { BSON_APPEND_INT64(d, "n", std::int64_t{1} << 31); }, INT32_MIN, {}},
      {"int64 just below 2^32", [](bson_t* d) { BSON_APPEND_INT64(d, "n", (std::int64_t{1} << 32) - 1); }, -1, {}},
      {"negative int64", [](bson_t* d) { BSON_APPEND_INT64(d, "n", -3); }, -3, {}},
      {"whole double", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "n", 2.0); }, std::nullopt, kChunkIndexNotInteger},
      {"fractional double", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "n", 2.5); }, std::nullopt, kChunkIndexNotInteger},
      {"string", [](bson_t* d) { BSON_APPEND_UTF8(d, "n", "2"); }, std::nullopt, kChunkIndexNotInteger},
      {"null", [](bson_t* d) { BSON_APPEND_NULL(d, "n"); }, std::nullopt, kChunkIndexNotInteger},
      {"no n", [](bson_t*) {}, std::nullopt, kElementNotFound},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no `n` is left over from the row before.
    Bson chunk;
    // Another int32 stands ahead of `n`: the row without `n` must fail rather than take this 1 for
    // the index.
    BSON_APPEND_INT32(chunk.get(), "files_id", 1);
    c.append_n(chunk.get());
    const Result<std::int32_t> read = read_chunk_index(chunk.get());
    // Asks whether an index is expected, not whether it is nonzero: the row expecting 0 comes this
    // way too.
    if (c.index) {
      // A failed ASSERT leaves the whole test, so `*read` below is reached only with a value, and
      // later rows do not run.
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.index);
    } else {
      ASSERT_FALSE(read) << *read;
      EXPECT_EQ(read.error().message, c.failure);
      EXPECT_TRUE(read.error().subjects_own());
    }
  }
}

}  // namespace
}  // namespace vandrel::store
