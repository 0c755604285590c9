// Fuzzes the reading of ObjectIds from hexadecimal text: a text that reads is
// 24 hexadecimal digits, and the id writes back as the same digits in lower case.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "store/gridfs/object_id.h"

namespace {

std::string lower_case(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vandrel::store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto id = read_object_id(text)) {
    FUZZ_CHECK(text.size() == ObjectId::kHexLength);
    FUZZ_CHECK(to_hex(*id) == lower_case(text));
  } else if (text.size() != ObjectId::kHexLength) {
    FUZZ_CHECK(id.error().message == kInvalidObjectIdLength);
  }

  // Any twelve bytes are an id whose text reads back to it.
  if (size >= ObjectId::kSize) {
    ObjectId id;
    std::memcpy(id.bytes.data(), data, ObjectId::kSize);
    auto again = read_object_id(to_hex(id));
    FUZZ_CHECK(again && *again == id);
  }
  return 0;
}
