#pragma once
// The credential-store entries of the signed-in account: "api_token" and
// "company_id" of the service "com.zellow.drive".
//
// CredentialStore is a thin rule layer over a CredentialBackend (the platform
// store). It holds no state of its own and takes no lock: the backend
// serialises its calls, so one store may be used from any thread.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace drive_core {

inline constexpr std::string_view kCredentialService = "com.zellow.drive";
inline constexpr std::string_view kApiTokenEntry = "api_token";
inline constexpr std::string_view kCompanyIdEntry = "company_id";
// Largest secret the platform store takes, in UTF-16 code units.
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;

// The platform store, one generic secret per entry name of our service.
// Errors are the store's own texts.
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // The stored secret, or none when nothing is stored under the name.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view entry) = 0;
  // Creates the entry or replaces its secret.
  virtual std::expected<void, std::string> write(std::string_view entry, std::string_view secret) = 0;
  // Removes the entry; true when one was removed, false when none was there.
  virtual std::expected<bool, std::string> remove(std::string_view entry) = 0;
};

// The Secret Service through libsecret (credentials_linux.cpp).
std::shared_ptr<CredentialBackend> make_platform_credential_backend();

// Errors of the store: kind NoCredentials, "no stored credentials", when
// nothing usable is stored; kind Credential, "keyring error: {}" (the
// platform store's own text, never the secret) when the store refuses or
// fails an operation.
class CredentialStore {
 public:
  explicit CredentialStore(std::shared_ptr<CredentialBackend> backend);

  // Any failure of a read, whatever its cause, is NoCredentials.
  Result<std::string> read_api_token() const;
  Result<std::string> read_company_id() const;
  // A refused write is a keyring error: a value that is not valid UTF-8 or
  // is longer than kMaxSecretUtf16Units is refused before the backend is
  // asked.
  Result<void> save_api_token(std::string_view token) const;
  Result<void> save_company_id(std::string_view company_id) const;
  // Removes "api_token", then "company_id". Nothing stored is success; any
  // other failed deletion is a keyring error (the second entry is still
  // tried, and the first failure is the one reported).
  Result<void> delete_credentials() const;

 private:
  std::shared_ptr<CredentialBackend> backend_;
};

}  // namespace drive_core
