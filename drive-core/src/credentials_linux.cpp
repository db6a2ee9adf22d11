// The credential backend over the Secret Service (libsecret).
//
// Each entry is one item of the schema "com.zellow.drive" whose only
// attribute "user" holds the entry name; items go into the default
// collection, labelled "<entry>.com.zellow.drive". The blocking *_sync calls
// run on the caller's thread with libsecret's own private main context, so no
// main loop is needed. One mutex serialises the calls of a backend.
//
// Nothing here logs, and no error text ever carries a secret: the texts are
// the Secret Service's own GError messages.

#include <string.h>  // explicit_bzero

#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "credentials.hpp"

namespace drive_core {
namespace {

constexpr char kSchemaName[] = "com.zellow.drive";
static_assert(std::string_view(kSchemaName) == kCredentialService);

constexpr SecretSchema make_schema() {
  SecretSchema schema{};  // the reserved fields stay zero
  schema.name = kSchemaName;
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};  // the entry name
  return schema;                                                    // attributes[1] is the zero terminator
}

constexpr SecretSchema kSchema = make_schema();

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The text of a failure; `error` is normally set when a call fails, but an
// unset one must not crash us.
std::string error_text(const GErrorPtr& error, std::string_view what) {
  if (error && error->message && *error->message) return error->message;
  return fmt::format("{} failed", what);
}

class SecretServiceBackend final : public CredentialBackend {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view entry) override {
    const std::string user(entry);
    std::lock_guard lock(mutex_);
    GError* raw_error = nullptr;
    gchar* secret = secret_password_lookup_sync(&kSchema, nullptr, &raw_error, "user", user.c_str(), nullptr);
    GErrorPtr error(raw_error);
    if (error) {
      secret_password_free(secret);
      return std::unexpected(error_text(error, "lookup"));
    }
    if (secret == nullptr) return std::optional<std::string>();
    std::optional<std::string> value(secret);
    secret_password_free(secret);  // wipes the library's copy
    return value;
  }

  std::expected<void, std::string> write(std::string_view entry, std::string_view secret) override {
    // The store takes a C string: an embedded NUL would silently cut the
    // secret short.
    if (secret.find('\0') != std::string_view::npos) {
      return std::unexpected(std::string("secret contains a NUL character"));
    }
    const std::string user(entry);
    const std::string label = fmt::format("{}.{}", entry, kCredentialService);
    std::string password(secret);  // NUL-terminated; wiped after use
    std::lock_guard lock(mutex_);
    GError* raw_error = nullptr;
    // Replaces the secret of an item with the same attributes.
    gboolean stored = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                                 nullptr, &raw_error, "user", user.c_str(), nullptr);
    explicit_bzero(password.data(), password.size());
    GErrorPtr error(raw_error);
    if (!stored || error) return std::unexpected(error_text(error, "store"));
    return {};
  }

  std::expected<bool, std::string> remove(std::string_view entry) override {
    const std::string user(entry);
    std::lock_guard lock(mutex_);
    GError* raw_error = nullptr;
    // FALSE without an error means that nothing matched.
    gboolean removed = secret_password_clear_sync(&kSchema, nullptr, &raw_error, "user", user.c_str(), nullptr);
    GErrorPtr error(raw_error);
    if (error) return std::unexpected(error_text(error, "clear"));
    return removed != FALSE;
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<CredentialBackend> make_platform_credential_backend() {
  return std::make_shared<SecretServiceBackend>();
}

}  // namespace drive_core
