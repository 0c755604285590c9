// Fuzzes the reading of a signed link's query, the check made on it, and the access
// log's mask of its signature. A query that reads has exactly the three parameters in
// canonical form and reads back the same when written again; the check accepts only
// the signature that the key makes; the mask leaves no "s" value in the line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "observe/link_signature_mask.h"
#include "web/signed_link.h"

namespace {

using namespace vandrel;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kLargestLifetime = 7 * 24 * 3600;

web::LinkCheck& link_check() {
  static web::LinkCheck check(web::parse_link_keys("k1 AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n").value(),
                              kLargestLifetime);
  return check;
}

const store::ObjectId kId = *store::read_object_id("5f3c9b1e2a4d6e8f01234567");

// Whether the line's query still holds an "s" parameter whose value is not the mask.
bool holds_a_signature(std::string_view line) {
  const std::size_t query = line.find('?');
  if (query == std::string_view::npos) return false;
  std::size_t at = query + 1;
  while (at <= line.size()) {
    std::size_t end = line.find_first_of("& ", at);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view part = line.substr(at, end - at);
    if (part.starts_with("s=") && part != "s=...") return true;
    if (end < line.size() && line[end] == ' ') break;
    at = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);

  const auto link = web::read_link_query(query);
  if (link) {
    FUZZ_CHECK(std::to_string(link->expiry) == link->expiry_text);
    FUZZ_CHECK(web::is_link_key_name(link->key_name));
    FUZZ_CHECK(link->signature.size() == web::kLinkSignatureLength);
    const std::string again = "s=" + std::string(link->signature) + "&k=" + std::string(link->key_name) +
                              "&e=" + std::string(link->expiry_text);
    const auto reread = web::read_link_query(again);
    FUZZ_CHECK(reread && reread->expiry == link->expiry && reread->key_name == link->key_name &&
               reread->signature == link->signature);
  }

  const web::LinkOutcome outcome = link_check().check(kId, query, kNow);
  FUZZ_CHECK(outcome.verdict == web::LinkVerdict::kForm || link);
  if (outcome.verdict == web::LinkVerdict::kAccepted) {
    const web::LinkKey& key = link_check().keys().at(outcome.key);
    FUZZ_CHECK(link->signature == web::link_signature(key, kId, link->expiry_text));
    FUZZ_CHECK(outcome.seconds_left > 0 && outcome.seconds_left <= kLargestLifetime);
  }

  // A target holds no blank, so the version after it is where the query ends.
  if (query.find(' ') == std::string_view::npos) {
    const std::string masked = observe::mask_link_signature("GET /x?" + std::string(query) + " HTTP/1.1");
    FUZZ_CHECK(!holds_a_signature(masked));
    FUZZ_CHECK(masked.ends_with(" HTTP/1.1"));
  }
  return 0;
}
