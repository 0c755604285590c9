// HMAC-SHA256 with pads hashed once: the test vectors of RFC 4231, a key longer
// than the block among them, and signatures made on many threads at once.
#include "store/session/hmac_key.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vandrel::store {
namespace {

// Writes the high four bits of a byte before the low four, so 0xb0 becomes "b0" and a 32-byte
// digest 64 characters. The digits are lower case, and expected digests must be too, since they
// are compared as text.
std::string hex(const HmacKey::Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

TEST(HmacKeyTest, SignsAsRfc4231Says) {
  struct Case {
    std::string key;
    std::string message;
    std::string_view digest;
  };
  // Keys of 20 and 4 bytes are zero-padded to SHA-256's 64-byte block; the one of 131 bytes is
  // first hashed to 32.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    const HmacKey key(c.key);
    EXPECT_EQ(hex(key.sign(c.message)), c.digest) << c.message;
    // Fails if signing changes the state kept in the key.
    EXPECT_EQ(hex(key.sign(c.message)), c.digest) << "a second signature with the same key";
  }
}

TEST(HmacKeyTest, ThreadsSignAtOnceWithOneKey) {
  const HmacKey key(std::string(20, '\x0b'));
  std::vector<std::thread> threads;
  // One int per thread: each writes only its own element, so no lock is needed.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        wrong[t] += hex(key.sign("Hi There")) != "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace vandrel::store
