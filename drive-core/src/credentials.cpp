#include "credentials.hpp"

#include <utility>

#include <fmt/format.h>

#include "text.hpp"

namespace drive_core {

std::string CredentialError::message() const {
  switch (kind_) {
    case Kind::NoEntry: return "no stored credentials";
    case Kind::StoreError: return fmt::format("keyring error: {}", store_text_);
  }
  return "keyring error";
}

Error CredentialError::to_error() const { return Error(ErrorKind::Credential, message()); }

namespace {

// The read rule: the caller only learns whether a usable value is there.
CredentialResult<std::string> read_entry(CredentialBackend& backend, std::string_view entry) {
  auto stored = backend.read(entry);
  if (!stored || !stored->has_value()) return std::unexpected(CredentialError::no_entry());
  return std::move(**stored);
}

// Refuses in our own code what the platform store would refuse or mangle, so
// every platform fails the same way. The texts never quote the value.
CredentialResult<void> save_entry(CredentialBackend& backend, std::string_view entry,
                                  std::string_view secret) {
  // utf16_length() is only meaningful on valid UTF-8, so check that first.
  if (!is_valid_utf8(secret)) {
    return std::unexpected(CredentialError::store_error("secret is not valid UTF-8"));
  }
  if (utf16_length(secret) > kMaxSecretUtf16Units) {
    return std::unexpected(CredentialError::store_error(
        fmt::format("secret is longer than the platform limit of {} UTF-16 code units",
                    kMaxSecretUtf16Units)));
  }
  auto written = backend.write(entry, secret);
  if (!written) return std::unexpected(CredentialError::store_error(std::move(written.error())));
  return {};
}

}  // namespace

CredentialStore::CredentialStore(std::shared_ptr<CredentialBackend> backend)
    : backend_(std::move(backend)) {}

CredentialResult<std::string> CredentialStore::read_api_token() const {
  return read_entry(*backend_, kApiTokenEntry);
}

CredentialResult<std::string> CredentialStore::read_company_id() const {
  return read_entry(*backend_, kCompanyIdEntry);
}

CredentialResult<void> CredentialStore::save_api_token(std::string_view token) const {
  return save_entry(*backend_, kApiTokenEntry, token);
}

CredentialResult<void> CredentialStore::save_company_id(std::string_view company_id) const {
  return save_entry(*backend_, kCompanyIdEntry, company_id);
}

CredentialResult<void> CredentialStore::delete_credentials() const {
  // A failed removal must not pass for a signed-out account, so it is
  // reported; the other entry is still removed, and the first failure wins.
  CredentialResult<void> outcome;
  for (std::string_view entry : {kApiTokenEntry, kCompanyIdEntry}) {
    auto removed = backend_->remove(entry);  // false (nothing there) is success
    if (!removed && outcome) {
      outcome = std::unexpected(CredentialError::store_error(std::move(removed.error())));
    }
  }
  return outcome;
}

}  // namespace drive_core
