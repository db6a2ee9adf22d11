/*
 * Reads public keys and signature files and verifies packages with libsodium's Ed25519 checks.
 * Keys and signatures arrive as base64 text, are split into lines and decoded into fixed-size
 * fields; a signature is either prehashed, where the package's BLAKE2b hash is signed, or legacy,
 * where the bytes themselves are. Each verification compares key ids first, then checks the
 * package, and only after the package passes checks the global signature over the signature and
 * trusted comment. libsodium is initialised once, on first use by decoding or verifying.
 */
#include "update/minisign.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "fs_util.hpp"

namespace corvane::update {
namespace {

using drive_core::Error;
using drive_core::fail;
using drive_core::Result;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Prehashed packages are hashed in 1 MiB reads, so a package need not fit in memory.
constexpr std::size_t kHashBlock = 1 << 20;

void init_sodium() {
  static std::once_flag once;
  // sodium_init() fails only when the system random source is unusable,
  // which nothing here could work around.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  init_sodium();
  // Room for the decoded bytes: each four characters give at most three bytes, plus three spare,
  // so 8 characters reserve 9.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Splits text into lines, dropping a trailing "\r" from each; a final
// newline does not start another line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Error key_error(std::string_view why) { return Error(fmt::format("invalid update public key: {}", why)); }
Error signature_error(std::string_view why) { return Error(fmt::format("invalid package signature: {}", why)); }

Result<void> check_key_id(const Signature& signature, const PublicKey& key) {
  if (signature.key_id != key.key_id) {
    return fail("the package was signed with key {}, not with the update key {}", key_id_text(signature.key_id),
                key_id_text(key.key_id));
  }
  return {};
}

Result<void> check_global(const Signature& signature, const PublicKey& key) {
  // The global signature covers the 64 signature bytes followed by the trusted comment text, so
  // changing the comment breaks it.
  std::string message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.key.data()) != 0) {
    return fail("the signature's trusted comment does not match its global signature");
  }
  return {};
}

Result<void> check_message(const unsigned char* data, std::size_t size, const Signature& signature,
                           const PublicKey& key) {
  if (crypto_sign_verify_detached(signature.signature.data(), data, size, key.key.data()) != 0) {
    return fail("the package does not match its signature");
  }
  return {};
}

Result<void> check_hash(crypto_generichash_state& state, const Signature& signature, const PublicKey& key) {
  // The full-length BLAKE2b hash is what a prehashed signature signs; its size matches the one set
  // in crypto_generichash_init.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  return check_message(hash, sizeof hash, signature, key);
}

Result<void> finish(Result<void> file_check, const Signature& signature, const PublicKey& key) {
  // The global signature is checked only after the package passes, so a package mismatch is the
  // error reported when both would fail.
  DRIVE_TRY(file_check);
  return check_global(signature, key);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string text;
  // Bytes are written from last to first as upper-case hex pairs: id bytes 01 02 03 04 05 06 07 08
  // read "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

Result<PublicKey> parse_public_key_line(std::string_view line) {
  auto bytes = decode_base64(line);
  if (!bytes) return fail(key_error("the key line is not base64"));
  // 42 bytes: two algorithm bytes, an 8-byte key id and a 32-byte key, copied below from offsets 2
  // and 10.
  if (bytes->size() != 42) return fail(key_error("the key line does not hold a key"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail(key_error("the key is not an Ed25519 key"));
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<PublicKey> parse_public_key_setting(std::string_view base64_text) {
  auto file = decode_base64(base64_text);
  if (!file) return fail(key_error("the setting is not base64"));
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(text);
  // Exactly two lines, a final newline not counting: the untrusted comment, whose text is never
  // used, and the key line.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail(key_error("expected an untrusted comment line and a key line"));
  }
  return parse_public_key_line(lines[1]);
}

Result<Signature> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail(
        signature_error("expected an untrusted comment, a signature, a trusted comment and a global signature"));
  }
  auto sig = decode_base64(lines[1]);
  // 74 bytes: two algorithm bytes, an 8-byte key id and a 64-byte signature, copied from offsets 2
  // and 10.
  if (!sig || sig->size() != 74) return fail(signature_error("the signature line does not hold a signature"));
  Signature s;
  const std::string_view algorithm(reinterpret_cast<const char*>(sig->data()), 2);
  // "ED" marks a prehashed signature and "Ed" a legacy one; the two differ only in case.
  if (algorithm == "ED") {
    s.algorithm = SignatureAlgorithm::Prehashed;
  } else if (algorithm == "Ed") {
    s.algorithm = SignatureAlgorithm::Legacy;
  } else {
    return fail(signature_error("unsupported signature algorithm"));
  }
  std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, s.signature.begin());
  // Kept without its prefix, exactly the text the global signature covers.
  s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) {
    return fail(signature_error("the global signature line does not hold a signature"));
  }
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  return s;
}

Result<Signature> parse_signature_base64(std::string_view base64_text) {
  auto file = decode_base64(base64_text);
  if (!file) return fail(signature_error("not base64"));
  return parse_signature(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<void> verify_bytes(std::string_view bytes, const Signature& signature, const PublicKey& key) {
  init_sodium();
  DRIVE_TRY(check_key_id(signature, key));
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (signature.algorithm == SignatureAlgorithm::Legacy) {
    return finish(check_message(data, bytes.size(), signature, key), signature, key);
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  crypto_generichash_update(&state, data, bytes.size());
  return finish(check_hash(state, signature, key), signature, key);
}

Result<void> verify_file(int fd, const Signature& signature, const PublicKey& key) {
  init_sodium();
  DRIVE_TRY(check_key_id(signature, key));
  auto read_error = [](int err) {
    return std::unexpected(Error::from_errno(err).context("read the downloaded package"));
  };

  if (signature.algorithm == SignatureAlgorithm::Legacy) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return read_error(errno);
    const auto size = static_cast<std::size_t>(st.st_size);
    // An empty file is verified as empty input without mapping, since mmap of zero bytes fails.
    if (size == 0) return finish(check_message(nullptr, 0, signature, key), signature, key);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return read_error(errno);
    // The mapping is released before the global check, whatever the package check's result.
    auto result = check_message(static_cast<const unsigned char*>(map), size, signature, key);
    ::munmap(map, size);
    return finish(std::move(result), signature, key);
  }

  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  auto block = std::make_unique<unsigned char[]>(kHashBlock);
  std::uint64_t offset = 0;
  while (true) {
    // The read offset is passed explicitly and starts at 0, so hashing covers the whole file from
    // its first byte.
    const Result<std::size_t> n =
        drive_core::fs_util::read_some_at(fd, reinterpret_cast<char*>(block.get()), kHashBlock, offset);
    if (!n) return std::unexpected(n.error().context("read the downloaded package"));
    // A read of zero bytes is taken as the end of the file.
    if (*n == 0) break;
    crypto_generichash_update(&state, block.get(), *n);
    offset += *n;
  }
  return finish(check_hash(state, signature, key), signature, key);
}

}  // namespace corvane::update
