// Fuzzes the reading of If-None-Match values: what reads as a tag names an id
// and a digest that make up that same tag again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "store/gridfs/object_id.h"
#include "web/entity_tag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vandrel;
  const std::string_view value(reinterpret_cast<const char*>(data), size);

  const auto pieces = web::read_if_none_match(value);
  if (!pieces) return 0;
  FUZZ_CHECK(pieces->digest.find('_') == std::string::npos);
  FUZZ_CHECK(pieces->digest.size() + store::ObjectId::kHexLength + 1 <= value.size());

  // The tag a delivery of that file carries reads back to the same pieces.
  const std::string tag = web::entity_tag(store::to_hex(pieces->id), pieces->digest);
  const auto again = web::read_if_none_match(tag);
  FUZZ_CHECK(again && again->id == pieces->id && again->digest == pieces->digest);
  return 0;
}
