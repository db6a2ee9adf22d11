#include "crypto.hpp"

#include <array>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "text.hpp"

namespace drive_core {
namespace {

std::array<unsigned char, 16> random_uuid_bytes() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes fails only when the system random source is unusable; an
  // identifier guessable by others is worse than stopping.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return b;
}

// SHA-256 fetched from the default provider once: EVP_sha256() makes every
// digest look its implementation up again, which costs more than hashing a
// short text. Kept for the process's life; shared by all threads (a fetched
// method is immutable).
const EVP_MD* sha256_method() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Sha256 sha256(std::string_view bytes) {
  // One context per thread, used again for each digest: a fresh one takes
  // and drops a reference on the shared method each time, a count that
  // threads hashing at once (a pass deciding 100,000 files' needs in parts)
  // contend for.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                     &EVP_MD_CTX_free);
  Sha256 digest{};
  unsigned int length = 0;
  if (context == nullptr || EVP_DigestInit_ex2(context.get(), sha256_method(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_method(), nullptr);
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256 digest = sha256(bytes);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string uuid_v4_simple() {
  auto b = random_uuid_bytes();
  return hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string uuid_v4_hyphenated() {
  std::string hex = uuid_v4_simple();
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

}  // namespace drive_core
