// Inputs on which a fuzz target (fuzz/) found a property broken, kept here as
// cases of the normal build so that the fault stays fixed.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "store/gridfs/gridfs_file.h"

namespace vandrel::store {
namespace {

// libbson's bson_validate walks into an embedded document or array only when
// its last byte is the terminating 0, so a value whose last byte is not passes
// validation, while bson_append_iter refuses to copy it. A kept value (_id,
// metadata) that cannot be copied is a value that cannot be decoded: it must
// fail the description, not leave an empty document in its place.
struct UncopyableCase {
  std::string_view label;
  std::string_view key;
  std::string bytes;  // a whole fs.files document
};

TEST(FuzzRegressionTest, DescriptionFailsOnAKeptValueThatCannotBeCopied) {
  using namespace std::string_literals;
  const UncopyableCase cases[] = {
      {"_id: document ending in 0x01", "_id", "\x0f\x00\x00\x00\x03_id\x00\x05\x00\x00\x00\x01\x00"s},
      {"metadata: array ending in 0x07", "metadata", "\x14\x00\x00\x00\x04metadata\x00\x05\x00\x00\x00\x07\x00"s},
  };
  for (const UncopyableCase& c : cases) {
    bson_t document;
    ASSERT_TRUE(bson_init_static(&document, reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()))
        << c.label;
    ASSERT_TRUE(bson_validate(&document, BSON_VALIDATE_NONE, nullptr)) << c.label << ": the premise";

    const auto description = decode_file_description(&document);
    ASSERT_FALSE(description) << c.label << ": decoded, with an empty document kept";
    EXPECT_NE(description.error().message.find("\"" + std::string(c.key) + "\""), std::string::npos)
        << c.label << ": " << description.error().message;
  }
}

}  // namespace
}  // namespace vandrel::store
