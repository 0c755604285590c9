// Signed links: the key file, the reading of a link's query, the signature and the
// order of the checks with their verdicts and counts.
#include "web/signed_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "web/link_keys.h"

namespace vandrel::web {
namespace {

// 32 bytes 0x00..0x1f, and 48 bytes of 'k'.
constexpr std::string_view kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// Sixteen groups of "a2tr", three bytes of 'k' each, make 48 bytes without padding; 32 bytes leave
// two over after ten groups, hence the "=" that ends kKey32.
constexpr std::string_view kKey48 = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tr";
constexpr std::string_view kId = "5f3c9b1e2a4d6e8f01234567";
// Handed to check() as the current time, so the verdicts do not depend on the machine's clock.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kWeek = 7 * 24 * 3600;

// Dereferences the result untested, so hex has to be a readable object id.
store::ObjectId object_id(std::string_view hex) { return *store::read_object_id(hex); }

// A space separates the first name from its key and a tab the second, so both separators are
// covered. "old" comes first and gets index 0, which the signature test and the link builder below
// rely on. EXPECT_TRUE is used because the ASSERT macros return without a value and do not compile
// in a function that returns one.
LinkKeys two_keys() {
  auto keys = parse_link_keys("# keys of the links\n\nold " + std::string(kKey32) + "\nnew\t" + std::string(kKey48) + "\n");
  EXPECT_TRUE(keys);
  return std::move(keys).value();
}

// "aGk" holds 18 bits, two bytes and two spare bits that must be zero: 'k' is 100100, while 'l' is
// 100101, so "aGl=" is refused. The other bad texts have too few characters, misplaced or surplus
// padding, the URL-safe alphabet or a trailing space.
TEST(Base64Test, ReadsStandardTextWithOrWithoutPaddingAndRefusesTheRest) {
  EXPECT_EQ(decode_base64("aGk="), "hi");
  EXPECT_EQ(decode_base64("aGk"), "hi");
  EXPECT_EQ(decode_base64("aGVsbG8gd29ybGQ="), "hello world");
  EXPECT_EQ(decode_base64(""), "");
  for (std::string_view bad : {"a", "aGk=x", "a=Gk", "aGl=", "aG-_", "aGk==", "====", "aGk= "}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
  EXPECT_EQ(encode_base64url("hi"), "aGk");
  // The bits of fb ff split into 62, 63 and 60, which are "-", "_" and "8" in the URL-safe
  // alphabet; the padding is left out.
  EXPECT_EQ(encode_base64url("\xfb\xff"), "-_8");
}

TEST(LinkKeysTest, ReadsNamesAndKeysSkippingBlankLinesAndComments) {
  const LinkKeys keys = two_keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at(keys.find("old")).bytes.size(), 32u);
  EXPECT_EQ(keys.at(keys.find("new")).bytes, std::string(48, 'k'));
  EXPECT_EQ(keys.find("other"), -1);
}

TEST(LinkKeysTest, FaultsNameTheLineAndTheCauseButNeverTheKey) {
  const std::string short_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";  // 31 bytes
  struct Case {
    std::string text;
    std::string fault;
  };
  const Case cases[] = {
      {"", "holds no key"},
      {"# only a comment\n\n", "holds no key"},
      {"k1\n", "line 1: not a line of \"<name> <key>\""},
      {"k1 " + std::string(kKey32) + " extra\n", "line 1: not a line of \"<name> <key>\""},
      {"\nk1 " + short_key, "line 2: the key of \"k1\" is shorter than 32 bytes"},
      {"k1 " + std::string(kKey32) + "!", "line 1: the key of \"k1\" is not standard base64"},
      {"k.1 " + std::string(kKey32), "line 1: a key name must be 1 to 32 characters of A-Z a-z 0-9 _ -"},
      {std::string(33, 'n') + " " + std::string(kKey32), "line 1: a key name must be 1 to 32 characters of A-Z a-z 0-9 _ -"},
      {"k1 " + std::string(kKey32) + "\nk1 " + std::string(kKey48), "line 2: a second key named \"k1\""},
  };
  for (const Case& c : cases) {
    auto keys = parse_link_keys(c.text);
    ASSERT_FALSE(keys) << c.text;
    EXPECT_EQ(keys.error().message, c.fault);
    EXPECT_EQ(keys.error().message.find(kKey32.substr(0, 8)), std::string::npos);
  }
  // The longest name allowed, next to the 33 characters refused above; the last line needs no
  // newline.
  EXPECT_TRUE(parse_link_keys(std::string(32, 'n') + " " + std::string(kKey32)));
}

TEST(LinkQueryTest, ReadsTheThreeParametersInAnyOrder) {
  const std::string s(kLinkSignatureLength, 'A');
  for (const std::string& query : {"e=123&k=k1&s=" + s, "s=" + s + "&e=123&k=k1", "k=k1&s=" + s + "&e=123"}) {
    auto link = read_link_query(query);
    ASSERT_TRUE(link) << query;
    EXPECT_EQ(link->expiry, 123);
    // The text is kept beside the number because link_signature() takes the expiry as text.
    EXPECT_EQ(link->expiry_text, "123");
    EXPECT_EQ(link->key_name, "k1");
    EXPECT_EQ(link->signature, s);
  }
  // Both ends of the accepted range: zero, and the largest signed 64-bit value.
  EXPECT_TRUE(read_link_query("e=0&k=k1&s=" + s));
  EXPECT_TRUE(read_link_query("e=9223372036854775807&k=k1&s=" + s));
}

// A signature is 43 characters, the unpadded base64 of 32 bytes (256 bits at 6 per character,
// rounded up). The padding and standard alphabet cases drop one character and add one, so their
// length is right and the added character alone is at fault.
TEST(LinkQueryTest, RefusesEveryFaultOfForm) {
  const std::string s(kLinkSignatureLength, 'A');
  const std::string queries[] = {
      "",
      "e=123&k=k1",                              // missing
      "e=123&k=k1&s=" + s + "&e=123",            // repeated
      "e=123&k=k1&s=" + s + "&x=1",              // extra
      "e=123&k=k1&s=" + s + "&",                 // empty part
      "&e=123&k=k1&s=" + s,
      "e=123&k=k1&s" + s,                        // no "="
      "E=123&k=k1&s=" + s,                       // names are case-sensitive
      "e=0123&k=k1&s=" + s,                      // leading zero
      "e=+123&k=k1&s=" + s,                      // sign
      "e=&k=k1&s=" + s,
      "e=9223372036854775808&k=k1&s=" + s,       // beyond 63 bits
      "e=99999999999999999999&k=k1&s=" + s,
      "e=1e9&k=k1&s=" + s,
      "e=123&k=&s=" + s,
      "e=123&k=k%31&s=" + s,                     // no percent-decoding
      "e=123&k=" + std::string(33, 'k') + "&s=" + s,
      "e=123&k=k1&s=" + s.substr(1),             // 42 characters
      "e=123&k=k1&s=" + s + "A",
      "e=123&k=k1&s=" + s.substr(1) + "=",       // padding
      "e=123&k=k1&s=" + s.substr(1) + "+",       // standard alphabet
      "e=123;k=k1;s=" + s,
  };
  for (const std::string& query : queries) EXPECT_FALSE(read_link_query(query)) << query;
}

TEST(LinkSignatureTest, IsTheHmacOfIdExpiryAndKeyNameInUrlSafeBase64) {
  // HMAC-SHA256 with the key 0x00..0x1f of "5f3c9b1e2a4d6e8f01234567\n1800000600\nold",
  // as Python's hmac module computes it.
  const LinkKeys keys = two_keys();
  const std::string s = link_signature(keys.at(keys.find("old")), object_id(kId), "1800000600");
  EXPECT_EQ(s.size(), kLinkSignatureLength);
  EXPECT_EQ(s, "_A2xjDLXjX2z77tVcIf7-CH9PlMZ7_81mU5qFSyUBFk");
  // The id is signed in lower case, whatever case the path used.
  EXPECT_EQ(link_signature(keys.at(0), object_id("5F3C9B1E2A4D6E8F01234567"), "1800000600"), s);
}

// An empty id stands for a request path without a file id, which is judged a fault of form even
// when the query is good.
struct CheckCase {
  std::string label;
  std::string query;
  std::optional<store::ObjectId> id;
  LinkVerdict verdict;
};

TEST(LinkCheckTest, ChecksFormKeySignatureAndExpiryAndCountsEachOutcome) {
  LinkCheck check(two_keys(), kWeek);
  const store::ObjectId id = object_id(kId);
  auto link = [&](std::int64_t expiry, std::string_view key_name, const store::ObjectId& signed_id) {
    const std::string e = std::to_string(expiry);
    // An unknown name gives index -1, raised to 0, so a link for "gone" is signed with the "old"
    // key. It is well formed and fails at the key lookup.
    const LinkKey& key = check.keys().at(std::max(check.keys().find(key_name), 0));
    return "e=" + e + "&k=" + std::string(key_name) + "&s=" + link_signature(key, signed_id, e);
  };
  const store::ObjectId other = object_id("5f3c9b1e2a4d6e8f01234568");
  std::string good = link(kNow + 600, "old", id);
  std::string changed_signature = good;
  // The signature ends the query, so this alters its last character. The choice of letter
  // guarantees a difference and keeps the form valid, so the verdict is kSignature and not kForm.
  changed_signature.back() = changed_signature.back() == 'A' ? 'B' : 'A';
  // The "new" key's name with a signature made by "old": the key name is signed.
  std::string other_key = link(kNow + 600, "old", id);
  other_key.replace(other_key.find("k=old"), 5, "k=new");
  std::string changed_expiry = good;
  // Replaces the ten digits 1800000600 by 1800000601; the 10 has to match the number of digits in
  // the expiry.
  changed_expiry.replace(changed_expiry.find("e=") + 2, 10, std::to_string(kNow + 601));
  // The limits are exact: an expiry 604800 seconds ahead is accepted and 604801 is too far, while
  // an expiry equal to the current time has already expired.
  const CheckCase cases[] = {
      {"good", good, id, LinkVerdict::kAccepted},
      {"good, new key", link(kNow + 600, "new", id), id, LinkVerdict::kAccepted},
      {"no file id in the path", good, std::nullopt, LinkVerdict::kForm},
      {"no query", "", id, LinkVerdict::kForm},
      {"another file's link", link(kNow + 600, "old", other), id, LinkVerdict::kSignature},
      {"changed signature", changed_signature, id, LinkVerdict::kSignature},
      {"changed expiry", changed_expiry, id, LinkVerdict::kSignature},
      {"changed key name", other_key, id, LinkVerdict::kSignature},
      {"dropped key", link(kNow + 600, "gone", id), id, LinkVerdict::kUnknownKey},
      {"a week ahead", link(kNow + kWeek, "old", id), id, LinkVerdict::kAccepted},
      {"beyond a week", link(kNow + kWeek + 1, "old", id), id, LinkVerdict::kTooFarAhead},
      {"expires now", link(kNow, "old", id), id, LinkVerdict::kExpired},
      {"expired", link(kNow - 1, "old", id), id, LinkVerdict::kExpired},
  };
  // Expected counts by verdict value, filled from the table so that new rows need no change here.
  // Accepted links are left out because they are counted by key.
  std::int64_t refused[kLinkVerdicts] = {};
  for (const CheckCase& c : cases) {
    const LinkOutcome outcome = check.check(c.id, c.query, kNow);
    EXPECT_EQ(outcome.verdict, c.verdict) << c.label;
    if (c.verdict != LinkVerdict::kAccepted) ++refused[static_cast<std::size_t>(c.verdict)];
  }
  // This call adds a third acceptance for "old", after "good" and "a week ahead" in the table, so
  // it has to stay before the counts are read.
  EXPECT_EQ(check.check(id, good, kNow).seconds_left, 600);
  EXPECT_EQ(check.accepted(check.keys().find("old")), 3);
  EXPECT_EQ(check.accepted(check.keys().find("new")), 1);
  for (LinkVerdict v : {LinkVerdict::kForm, LinkVerdict::kUnknownKey, LinkVerdict::kSignature,
                        LinkVerdict::kTooFarAhead, LinkVerdict::kExpired}) {
    EXPECT_EQ(check.refused(v), refused[static_cast<std::size_t>(v)]) << verdict_name(v);
  }
}

}  // namespace
}  // namespace vandrel::web
