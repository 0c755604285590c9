// Fuzzes the standard validators' reading of client texts: If-None-Match lists,
// HTTP dates and If-Range values.
//   - A date that reads writes back, as an IMF-fixdate, to a text that reads as the
//     same second.
//   - A list holds the tag only when it is "*" or holds the tag's text; the tag
//     put before it always does.
//   - If-Range holds only for a value that holds the tag or reads as the date.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "http/http_date.h"
#include "http/http_date_read.h"
#include "web/standard_validators.h"

namespace {

constexpr std::string_view kTag = "5f1d7a2b9c8e4f0012345678_d41d8cd98f00b204e9800998ecf8427e";
// 2024-05-01T12:00:00.750Z
constexpr std::int64_t kUploadMs = 1714564800750;
constexpr std::int64_t kLastModified = 1714564800;

bool is_star(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value == "*";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vandrel;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const web::FileValidators file{std::string(kTag), kUploadMs};

  if (const auto seconds = http::read_http_date(value)) {
    const std::string written = http::http_date_of_seconds(*seconds);
    FUZZ_CHECK(http::read_http_date(written) == seconds);
  }

  const bool holds = web::none_match_holds(value, kTag);
  FUZZ_CHECK(!holds || is_star(value) || value.find(kTag) != std::string_view::npos);
  FUZZ_CHECK(web::none_match_holds("\"" + std::string(kTag) + "\", " + std::string(value), kTag));

  const bool range_holds = web::if_range_holds(value, file);
  FUZZ_CHECK(!range_holds || value.find(kTag) != std::string_view::npos || http::read_http_date(value) == kLastModified);
  return 0;
}
