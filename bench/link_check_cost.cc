// What checking one signed link costs, alone: the check of a good link and of a link
// with a wrong signature, each timed over many rounds on one thread, and printed as
// one line of JSON for bench/links.py. The cost of the rest of a request (reading
// it, answering it) is the end-to-end scenario's.
#include <chrono>
#include <cstdio>
#include <string>

#include "web/signed_link.h"

namespace {

using namespace vandrel;

constexpr int kChecks = 1'000'000;
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kLargestLifetime = 7 * 24 * 3600;

double microseconds_per_check(web::LinkCheck& check, const store::ObjectId& id, const std::string& query,
                              web::LinkVerdict expected) {
  int wrong = 0;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kChecks; ++i) wrong += check.check(id, query, kNow).verdict != expected;
  const auto took = std::chrono::steady_clock::now() - began;
  if (wrong != 0) std::fprintf(stderr, "link_check_cost: %d checks gave another verdict\n", wrong);
  return std::chrono::duration<double, std::micro>(took).count() / kChecks;
}

}  // namespace

int main() {
  web::LinkCheck check(web::parse_link_keys("bench ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=\n").value(),
                       kLargestLifetime);
  const store::ObjectId id = *store::read_object_id("5f3c9b1e2a4d6e8f01234567");
  const std::string expiry = std::to_string(kNow + 600);
  const std::string good = "e=" + expiry + "&k=bench&s=" + web::link_signature(check.keys().at(0), id, expiry);
  std::string forged = good;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  const double accepted = microseconds_per_check(check, id, good, web::LinkVerdict::kAccepted);
  const double refused = microseconds_per_check(check, id, forged, web::LinkVerdict::kSignature);
  std::printf("{\"checks\": %d, \"accepted_us\": %.3f, \"refused_us\": %.3f}\n", kChecks, accepted, refused);
}
