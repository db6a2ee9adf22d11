#pragma once
// Minisign keys and signatures, checked with libsodium (Ed25519).
//
// A signature file has four lines: an untrusted comment, the base64 of
// algorithm (2 bytes) + key id (8) + signature (64), "trusted comment: "
// with its text, and the base64 of the global signature (64 bytes). The
// algorithm "ED" signs the BLAKE2b-512 hash of the file, the legacy "Ed" the
// file itself; the global signature signs the 64 signature bytes followed by
// the trusted comment, so the comment cannot be altered either.
//
// The update key setting is the base64 of a whole public-key file (an
// untrusted comment line and the key line: "Ed" + key id + 32-byte key),
// which is 152 characters for minisign's own comment.
//
// Parsing and the checks of bytes in memory are pure; verify_file() reads a
// descriptor. All functions are thread-safe. Errors have kind Other, and
// kind Io for a file that cannot be read.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm {
  Legacy,     // "Ed": the signature covers the file itself
  Prehashed,  // "ED": the signature covers BLAKE2b-512 of the file
};

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const KeyId& id);

// Reads the update key setting (base64 of a public-key file).
drive_core::Result<PublicKey> parse_public_key_setting(std::string_view base64_text);
// Reads the key line of a public-key file (base64 of 42 bytes).
drive_core::Result<PublicKey> parse_public_key_line(std::string_view line);

// Reads the text of a signature file.
drive_core::Result<Signature> parse_signature(std::string_view text);
// Reads the base64 of a signature file (the form a release manifest carries).
drive_core::Result<Signature> parse_signature_base64(std::string_view base64_text);

// The whole check over bytes in memory: key id, the signature of the bytes,
// the global signature over signature and trusted comment.
drive_core::Result<void> verify_bytes(std::string_view bytes, const Signature& signature, const PublicKey& key);

// The same check over the whole content of an open file, read from offset 0
// with pread (the descriptor's offset is left alone). A prehashed signature
// streams the file through the hash in fixed-size blocks; a legacy one maps
// it, since Ed25519 needs the whole message at once.
drive_core::Result<void> verify_file(int fd, const Signature& signature, const PublicKey& key);

}  // namespace corvane::update
