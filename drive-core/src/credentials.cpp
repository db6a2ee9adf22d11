#include "credentials.hpp"

#include <utility>

#include <fmt/format.h>

#include "text.hpp"

namespace drive_core {
namespace {

Error no_stored_credentials() { return Error(ErrorKind::NoCredentials, "no stored credentials"); }

Error keyring_error(std::string_view store_text) {
  return Error(ErrorKind::Credential, fmt::format("keyring error: {}", store_text));
}

// The read rule: the caller only learns whether a usable value is there.
Result<std::string> read_entry(CredentialBackend& backend, std::string_view entry) {
  auto stored = backend.read(entry);
  if (!stored || !stored->has_value()) return std::unexpected(no_stored_credentials());
  return std::move(**stored);
}

// Refuses in our own code what the platform store would refuse or mangle, so
// every platform fails the same way. The texts never quote the value.
Result<void> save_entry(CredentialBackend& backend, std::string_view entry, std::string_view secret) {
  // utf16_length() is only meaningful on valid UTF-8, so check that first.
  if (!is_valid_utf8(secret)) {
    return std::unexpected(keyring_error("secret is not valid UTF-8"));
  }
  if (utf16_length(secret) > kMaxSecretUtf16Units) {
    return std::unexpected(keyring_error(
        fmt::format("secret is longer than the platform limit of {} UTF-16 code units", kMaxSecretUtf16Units)));
  }
  auto written = backend.write(entry, secret);
  if (!written) return std::unexpected(keyring_error(written.error()));
  return {};
}

}  // namespace

CredentialStore::CredentialStore(std::shared_ptr<CredentialBackend> backend) : backend_(std::move(backend)) {}

Result<std::string> CredentialStore::read_api_token() const { return read_entry(*backend_, kApiTokenEntry); }

Result<std::string> CredentialStore::read_company_id() const { return read_entry(*backend_, kCompanyIdEntry); }

Result<void> CredentialStore::save_api_token(std::string_view token) const {
  return save_entry(*backend_, kApiTokenEntry, token);
}

Result<void> CredentialStore::save_company_id(std::string_view company_id) const {
  return save_entry(*backend_, kCompanyIdEntry, company_id);
}

Result<void> CredentialStore::delete_credentials() const {
  // A failed removal must not pass for a signed-out account, so it is
  // reported; the other entry is still removed, and the first failure wins.
  Result<void> outcome;
  for (std::string_view entry : {kApiTokenEntry, kCompanyIdEntry}) {
    auto removed = backend_->remove(entry);  // false (nothing there) is success
    if (!removed && outcome) {
      outcome = std::unexpected(keyring_error(removed.error()));
    }
  }
  return outcome;
}

}  // namespace drive_core
