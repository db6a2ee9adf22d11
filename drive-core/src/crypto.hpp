#pragma once
// Hashes and random identifiers (OpenSSL libcrypto). Thread-safe.

#include <array>
#include <string>
#include <string_view>

namespace drive_core {

// SHA-256 of the bytes.
using Sha256 = std::array<unsigned char, 32>;
Sha256 sha256(std::string_view bytes);
// Lower-case hex SHA-256 of the bytes (64 characters).
std::string sha256_hex(std::string_view bytes);

// A random version-4 UUID from the cryptographic random source.
// Hyphenated lower-case form: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4_hyphenated();
// The same kind of UUID as 32 lower-case hex digits without hyphens.
std::string uuid_v4_simple();

}  // namespace drive_core
