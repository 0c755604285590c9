/*
 * Reads a link's query, recomputes its signature, judges its expiry and counts the verdict.
 * LinkCheck::check calls judge, which parses with read_link_query, finds the key by name and
 * compares the signature with the one link_signature gives. The key's index ties keys_, signers_
 * and accepted_ together, so the three must keep one order. The process shares one LinkCheck
 * through process_check, which is written without a lock and so has to be set before requests are
 * served.
 */
#include "web/signed_link.h"

#include <openssl/crypto.h>

#include <optional>

#include "common/base64.h"

namespace vandrel::web {
namespace {

// The largest expiry that 64 bits hold has 19 digits.
constexpr std::size_t kLongestExpiry = 19;

std::shared_ptr<LinkCheck> process_check;

bool is_signature_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Canonical decimal: digits only, no leading zero unless the number is 0, within
// 63 bits.
std::optional<std::int64_t> read_expiry(std::string_view text) {
  if (text.empty() || text.size() > kLongestExpiry) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Nineteen digits give at most 9999999999999999999, below 2^64, so this cannot wrap before the
    // range check that follows.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 19 digits reach past 2^63 - 1.
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

bool is_signature(std::string_view text) {
  // judge compares exactly this many bytes, so a shorter text must not get past here.
  if (text.size() != kLinkSignatureLength) return false;
  for (char c : text) {
    if (!is_signature_char(c)) return false;
  }
  return true;
}

Error form_fault() { return Error{"not a signed link's query", Fault::kSubject}; }

// Stores one parameter's value in its place, once.
bool take(std::optional<std::string_view>& place, std::string_view value) {
  // Tested by presence, not content: in "e=&e=5" the empty first value already fills the place,
  // and the second is refused.
  if (place) return false;
  place = value;
  return true;
}

}  // namespace

Result<LinkQuery> read_link_query(std::string_view query) {
  std::optional<std::string_view> expiry;
  std::optional<std::string_view> key;
  std::optional<std::string_view> signature;
  while (true) {
    const std::size_t end = query.find('&');
    const std::string_view part = query.substr(0, end);
    // Also refuses an empty query and a stray "&" at either end or doubled, since each leaves an
    // empty part.
    if (part.size() < 2 || part[1] != '=') return form_fault();
    const std::string_view value = part.substr(2);
    bool taken = false;
    switch (part[0]) {
      case 'e': taken = take(expiry, value); break;
      case 'k': taken = take(key, value); break;
      case 's': taken = take(signature, value); break;
      default: break;
    }
    if (!taken) return form_fault();
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  if (!expiry || !key || !signature) return form_fault();
  const std::optional<std::int64_t> seconds = read_expiry(*expiry);
  if (!seconds || !is_link_key_name(*key) || !is_signature(*signature)) return form_fault();
  // The text fields are views into `query`, so its buffer must outlive the LinkQuery.
  return LinkQuery{*expiry, *seconds, *key, *signature};
}

std::string link_signature(const store::HmacKey& key, std::string_view key_name, const store::ObjectId& id,
                           std::string_view expiry_text) {
  // The newlines keep the fields apart: without them, expiry "12" with key "3a" and expiry "123"
  // with key "a" would sign the same message. Neither a checked expiry nor a checked key name can
  // hold a newline.
  std::string message = store::to_hex(id);
  message += '\n';
  message += expiry_text;
  message += '\n';
  message += key_name;
  const store::HmacKey::Digest digest = key.sign(message);
  return encode_base64url({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

std::string link_signature(const LinkKey& key, const store::ObjectId& id, std::string_view expiry_text) {
  return link_signature(store::HmacKey(key.bytes), key.name, id, expiry_text);
}

std::string_view verdict_name(LinkVerdict verdict) {
  switch (verdict) {
    case LinkVerdict::kAccepted: return "accepted";
    case LinkVerdict::kForm: return "form";
    case LinkVerdict::kUnknownKey: return "unknown_key";
    case LinkVerdict::kSignature: return "signature";
    case LinkVerdict::kTooFarAhead: return "too_far_ahead";
    case LinkVerdict::kExpired: return "expired";
  }
  return "";
}

// `keys` is moved from first, so the later steps read the member keys_, which is declared before
// accepted_ and thus ready when its size is taken.
LinkCheck::LinkCheck(LinkKeys keys, std::int64_t largest_lifetime_seconds)
    : keys_(std::move(keys)),
      largest_lifetime_(largest_lifetime_seconds),
      accepted_(std::make_unique<std::atomic<std::int64_t>[]>(keys_.size())) {
  signers_.reserve(keys_.size());
  for (std::size_t i = 0; i < keys_.size(); ++i) signers_.emplace_back(keys_.at(static_cast<int>(i)).bytes);
}

LinkOutcome LinkCheck::check(const std::optional<store::ObjectId>& id, std::string_view query, std::int64_t now) {
  const LinkOutcome outcome = judge(id, query, now);
  if (outcome.verdict == LinkVerdict::kAccepted) {
    accepted_[static_cast<std::size_t>(outcome.key)].fetch_add(1, std::memory_order_relaxed);
  } else {
    // Indexed by the verdict's value, so kLinkVerdicts must grow with the enumeration.
    refused_[static_cast<std::size_t>(outcome.verdict)].fetch_add(1, std::memory_order_relaxed);
  }
  return outcome;
}

// The checks in the order of their cost: the form, the key, the signature (in
// constant time), and only then the expiry, so that a forged link never learns
// whether its expiry would pass.
LinkOutcome LinkCheck::judge(const std::optional<store::ObjectId>& id, std::string_view query,
                             std::int64_t now) const {
  LinkOutcome outcome;
  const Result<LinkQuery> link = read_link_query(query);
  // A fresh outcome already says kForm, so a malformed query and a path without an id are counted
  // alike.
  if (!link || !id) return outcome;
  outcome.key = keys_.find(link->key_name);
  if (outcome.key < 0) {
    outcome.verdict = LinkVerdict::kUnknownKey;
    return outcome;
  }
  const std::string expected =
      link_signature(signers_[static_cast<std::size_t>(outcome.key)], link->key_name, *id, link->expiry_text);
  if (CRYPTO_memcmp(expected.data(), link->signature.data(), kLinkSignatureLength) != 0) {
    outcome.verdict = LinkVerdict::kSignature;
    return outcome;
  }
  // With a largest lifetime of 3600 and now at 1000, expiry 4600 passes with 3600 seconds left,
  // 4601 is too far ahead and 1000 is already expired.
  if (link->expiry > now && link->expiry - now > largest_lifetime_) {
    outcome.verdict = LinkVerdict::kTooFarAhead;
    return outcome;
  }
  if (link->expiry <= now) {
    outcome.verdict = LinkVerdict::kExpired;
    return outcome;
  }
  outcome.verdict = LinkVerdict::kAccepted;
  outcome.seconds_left = link->expiry - now;
  return outcome;
}

void require_signed_links(std::shared_ptr<LinkCheck> check) { process_check = std::move(check); }

// Lends a pointer without a share in ownership; replacing process_check could leave it dangling.
LinkCheck* signed_links() { return process_check.get(); }

}  // namespace vandrel::web
