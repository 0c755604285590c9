// signed_link: the check of a signed link, made before any database work so that a
// refusal costs the database nothing and tells nobody whether the file exists.
//
// A link is /<id>/<any name>?e=<E>&k=<K>&s=<S>: its three parameters in any order,
// each exactly once, and no other. E is the expiry in Unix seconds (decimal, no sign,
// no leading zero), K names a key of the key file, and S is the URL-safe base64,
// without padding, of HMAC-SHA256(key, "<id in 24 lower-case hex digits>\n<E>\n<K>").
// The name after the id is not signed, so an application may rename a download.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/gridfs/object_id.h"
#include "store/session/hmac_key.h"
#include "web/link_keys.h"

namespace vandrel::web {

// The parameters of a link's query, as they stand in it.
struct LinkQuery {
  std::string_view expiry_text;  // E
  std::int64_t expiry = 0;       // E's value
  std::string_view key_name;     // K
  std::string_view signature;    // S
};

// The length of S: 32 bytes of HMAC-SHA256 in base64 without padding.
inline constexpr std::size_t kLinkSignatureLength = 43;

// Reads a request's query (the text after "?") as a link's: a failure for every
// fault of its form (a parameter missing, repeated or unknown, an empty part, an
// expiry that is not canonical decimal or beyond 64 bits, a key name or signature
// of the wrong characters or length).
Result<LinkQuery> read_link_query(std::string_view query);

// S for a file id, an expiry and a key, as the application mints it.
std::string link_signature(const LinkKey& key, const store::ObjectId& id, std::string_view expiry_text);
std::string link_signature(const store::HmacKey& key, std::string_view key_name, const store::ObjectId& id,
                           std::string_view expiry_text);

// What the check found. Every refusal but kExpired is answered 403 with an empty
// body; kExpired, an expiry in the past with a good signature, is answered 410.
enum class LinkVerdict { kAccepted, kForm, kUnknownKey, kSignature, kTooFarAhead, kExpired };
inline constexpr std::size_t kLinkVerdicts = 6;

// The reason's name in the refusals' metric.
std::string_view verdict_name(LinkVerdict verdict);

struct LinkOutcome {
  LinkVerdict verdict = LinkVerdict::kForm;
  int key = -1;                   // the key's index, when the key was known
  std::int64_t seconds_left = 0;  // for kAccepted: from now to the expiry
};

// The link check of the file requests: the keys, the largest lifetime of a link, and
// the counts of what it found (accepted links by key, refusals by reason).
class LinkCheck {
 public:
  LinkCheck(LinkKeys keys, std::int64_t largest_lifetime_seconds);

  // Checks the link of file `id` (none: the path names no file id) with the query
  // `query` at `now` (Unix seconds), and counts the outcome.
  LinkOutcome check(const std::optional<store::ObjectId>& id, std::string_view query, std::int64_t now);

  const LinkKeys& keys() const { return keys_; }
  std::int64_t accepted(int key) const { return accepted_[static_cast<std::size_t>(key)].load(std::memory_order_relaxed); }
  std::int64_t refused(LinkVerdict verdict) const {
    return refused_[static_cast<std::size_t>(verdict)].load(std::memory_order_relaxed);
  }

 private:
  LinkOutcome judge(const std::optional<store::ObjectId>& id, std::string_view query, std::int64_t now) const;

  LinkKeys keys_;
  std::vector<store::HmacKey> signers_;  // by the index of their key
  std::int64_t largest_lifetime_;
  std::unique_ptr<std::atomic<std::int64_t>[]> accepted_;
  std::atomic<std::int64_t> refused_[kLinkVerdicts] = {};
};

// The link check that every file request passes, set by start-up before serving
// begins and only read afterwards; none (every file open to whoever names its id)
// unless signed links are on.
void require_signed_links(std::shared_ptr<LinkCheck> check);
LinkCheck* signed_links();

}  // namespace vandrel::web
