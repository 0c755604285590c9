#include "store/session/hmac_key.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace vandrel::store {
namespace {

constexpr std::size_t kBlockSize = 64;  // SHA-256's
constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5c;

// A context that has hashed the key XOR `pad`. OpenSSL fails here only without memory
// or without SHA-256, neither of which the process can go on without.
DigestContextHandle padded(const std::uint8_t (&key)[kBlockSize], std::uint8_t pad) {
  DigestContextHandle context(EVP_MD_CTX_new());
  std::uint8_t block[kBlockSize];
  for (std::size_t i = 0; i < kBlockSize; ++i) block[i] = key[i] ^ pad;
  const bool made = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(context.get(), block, kBlockSize) == 1;
  OPENSSL_cleanse(block, sizeof block);
  if (!made) throw std::runtime_error("HMAC-SHA256: OpenSSL cannot hash");
  return context;
}

// Finishes a copy of `from` over `bytes` into `out`.
void finish(EVP_MD_CTX* work, const EVP_MD_CTX* from, const void* bytes, std::size_t size, std::uint8_t* out) {
  unsigned int length = 0;
  if (EVP_MD_CTX_copy_ex(work, from) != 1 || EVP_DigestUpdate(work, bytes, size) != 1 ||
      EVP_DigestFinal_ex(work, out, &length) != 1) {
    throw std::runtime_error("HMAC-SHA256: OpenSSL cannot hash");
  }
}

}  // namespace

HmacKey::HmacKey(std::string_view key) {
  std::uint8_t block[kBlockSize] = {};
  if (key.size() > kBlockSize) {
    unsigned int length = 0;
    if (EVP_Digest(key.data(), key.size(), block, &length, EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("HMAC-SHA256: OpenSSL cannot hash");
    }
  } else {
    for (std::size_t i = 0; i < key.size(); ++i) block[i] = static_cast<std::uint8_t>(key[i]);
  }
  inner_ = padded(block, kInnerPad);
  outer_ = padded(block, kOuterPad);
  OPENSSL_cleanse(block, sizeof block);
}

HmacKey::Digest HmacKey::sign(std::string_view message) const {
  // One work context per thread, reused: a copy into it allocates nothing.
  thread_local DigestContextHandle work(EVP_MD_CTX_new());
  if (!work) throw std::runtime_error("HMAC-SHA256: OpenSSL cannot hash");
  Digest digest;
  finish(work.get(), inner_.get(), message.data(), message.size(), digest.data());
  finish(work.get(), outer_.get(), digest.data(), digest.size(), digest.data());
  return digest;
}

}  // namespace vandrel::store
