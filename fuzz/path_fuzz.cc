// Fuzzes the path handling of the router: percent decoding of the request
// path, cleaning, and the Location of the redirect to the clean path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "http/path_clean.h"

namespace {

// A Location goes out as a header field value: no control byte, nothing outside ASCII.
bool safe_in_a_field(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vandrel::http;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const std::string cleaned = clean_path(raw);
  FUZZ_CHECK(cleaned.starts_with('/'));
  FUZZ_CHECK(clean_path(cleaned) == cleaned);

  auto decoded = percent_decode_path(raw);
  if (decoded) FUZZ_CHECK(decoded->size() <= raw.size());

  // The redirect's Location names exactly the clean path: it decodes back to it.
  const std::string location = redirect_location(cleaned, "");
  FUZZ_CHECK(safe_in_a_field(location));
  auto located = percent_decode_path(location);
  FUZZ_CHECK(located && *located == cleaned);

  // The same with the input as the query, which holds no control byte once the
  // request target has been checked.
  bool has_control = false;
  for (const char c : raw) has_control = has_control || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  if (!has_control) FUZZ_CHECK(safe_in_a_field(redirect_location(cleaned, raw)));

  (void)redirect_body(location);
  return 0;
}
