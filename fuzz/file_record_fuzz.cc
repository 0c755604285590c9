// Fuzzes the decoding of fs.files documents: the input is a BSON document as
// the database would send it. The driver hands over only documents whose
// length prefix matches, so other inputs are dropped; the decoders check the
// rest of the structure themselves. Upload dates are also read from the input
// as text.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "store/gridfs/gridfs_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vandrel::store;
  (void)parse_rfc3339_ms({reinterpret_cast<const char*>(data), size});

  bson_t document;
  if (!bson_init_static(&document, data, size)) return 0;
  const bool valid = bson_validate(&document, BSON_VALIDATE_NONE, nullptr);

  auto record = decode_file_record(&document);
  auto description = decode_file_description(&document);
  // A document that is not valid BSON is refused whole, never half decoded.
  if (!valid) FUZZ_CHECK(!record && !description);
  // A kept value is the one element {key: value}, never an empty stand-in.
  if (description && description->id) FUZZ_CHECK(bson_count_keys(description->id.get()) == 1);
  if (description && description->metadata) FUZZ_CHECK(bson_count_keys(description->metadata.get()) == 1);
  return 0;
}
