/*
 * Parses the release manifest with a strict JSON reader, reading the top-level fields by their
 * position in kManifestFields and the running platform's entry by position in kPlatformFields,
 * then checks the version, date, package URL and signature. Every error is wrapped with the
 * "invalid release manifest" context. offered_release then keeps a release only when its version
 * is strictly newer than the running one.
 */
#include "update/manifest.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "dates.hpp"
#include "json/fields.hpp"
#include "json/strict.hpp"
#include "url/url.hpp"

namespace corvane::update {
namespace {

using drive_core::Error;
using drive_core::fail;
using drive_core::Result;
using drive_core::json::RecordReader;
using drive_core::json::Source;
using drive_core::json::Value;

constexpr std::string_view kPrefix = "invalid release manifest";
// The order matters: the readers below fetch fields by index, so 0 is version, 1 notes, 2 pub_date
// and 3 platforms.
constexpr std::array<std::string_view, 4> kManifestFields = {"version", "notes", "pub_date", "platforms"};
constexpr std::array<std::string_view, 2> kPlatformFields = {"url", "signature"};

Error invalid(Error error) { return std::move(error).context(std::string(kPrefix)); }

// The package address as the URL reader reads it: "https://" and a host.
// Blanks, control characters and backslashes, which the reader drops or
// turns into "/" but a download would send as written, are refused, so the
// address fetched is the address checked.
Result<void> check_package_url(std::string_view url) {
  // Tested on the raw text: bytes up to 0x20, DEL and the backslash are refused, while bytes of
  // 0x80 and above pass because the comparison uses the unsigned value.
  const bool odd = std::any_of(url.begin(), url.end(),
                               [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\'; });
  if (odd) return fail(Error("the package URL holds blanks, control characters or backslashes"));
  const std::optional<drive_core::url::Url> parsed = drive_core::url::read_url(url);
  if (!url.starts_with("https://") || !parsed || parsed->scheme != "https" || parsed->host.empty()) {
    return fail(Error(fmt::format("the package URL \"{}\" is not an https URL", url)));
  }
  return {};
}

Result<RecordReader> open_object(Value& value, std::span<const std::string_view> fields, std::string_view name,
                                 const Source& source) {
  // A non-object gets an error at the value's end position naming what was expected, e.g. "invalid
  // type: ..., expected a platform object".
  if (value.kind != Value::Kind::Object) {
    return std::unexpected(source.error_at(
        value.end, fmt::format("invalid type: {}, expected {}", drive_core::json::describe(value), name)));
  }
  return RecordReader::open(value, fields, name, source);
}

}  // namespace

Result<Release> parse_manifest(std::string_view text, std::string_view platform) {
  auto root = drive_core::json::parse_strict(text);
  if (!root) return std::unexpected(invalid(std::move(root.error())));
  const Source source{text};

  auto manifest = open_object(*root, kManifestFields, "a release manifest object", source);
  if (!manifest) return std::unexpected(invalid(std::move(manifest.error())));
  Release release;
  auto read_top = [&]() -> Result<void> {
    DRIVE_TRY_ASSIGN(release.version_text, manifest->text(0));
    DRIVE_TRY_ASSIGN(release.notes, manifest->optional_text(1));
    DRIVE_TRY_ASSIGN(release.pub_date, manifest->optional_text(2));
    return {};
  };
  // The lambda gathers the three reads so any one failure is wrapped with the prefix in one place.
  if (auto ok = read_top(); !ok) return std::unexpected(invalid(std::move(ok.error())));

  auto version = parse_version(release.version_text);
  if (!version) return std::unexpected(invalid(std::move(version.error())));
  release.version = std::move(*version);
  // pub_date is checked only when present; an absent one is accepted.
  if (release.pub_date && !is_rfc3339_date_time(*release.pub_date)) {
    return fail(invalid(Error(fmt::format("pub_date \"{}\" is not an RFC 3339 date-time", *release.pub_date))));
  }

  auto platforms_slot = manifest->required(3);
  if (!platforms_slot) return std::unexpected(invalid(std::move(platforms_slot.error())));
  Value& platforms = **platforms_slot;
  if (platforms.kind != Value::Kind::Object) {
    return fail(invalid(manifest->invalid_type(platforms, "a map of platforms")));
  }
  Value* entry = nullptr;
  // All members are scanned, not just up to the first match, so a platform key given twice is
  // refused at the position of its second key.
  for (auto& member : platforms.members) {
    if (member.key != platform) continue;
    if (entry) {
      return fail(invalid(source.error_at(member.key_end, fmt::format("duplicate platform `{}`", platform))));
    }
    entry = &member.value;
  }
  // A manifest without this platform's entry fails instead of offering nothing.
  if (!entry) return fail(invalid(Error(fmt::format("no package for the platform \"{}\"", platform))));

  auto package = open_object(*entry, kPlatformFields, "a platform object", source);
  if (!package) return std::unexpected(invalid(std::move(package.error())));
  auto read_package = [&]() -> Result<void> {
    DRIVE_TRY_ASSIGN(release.url, package->text(0));
    DRIVE_TRY_ASSIGN(release.signature, package->text(1));
    return {};
  };
  if (auto ok = read_package(); !ok) return std::unexpected(invalid(std::move(ok.error())));
  if (auto url_ok = check_package_url(release.url); !url_ok) return std::unexpected(invalid(std::move(url_ok.error())));
  // Only emptiness is checked; the signature text is not decoded here.
  if (release.signature.empty()) return fail(invalid(Error("the package signature is empty")));
  return release;
}

std::optional<Release> offered_release(Release release, const Version& running) {
  // Equal and older versions give no offer, so a manifest for the running release, or for an
  // earlier one, is ignored.
  if (compare(release.version, running) != std::weak_ordering::greater) return std::nullopt;
  return release;
}

}  // namespace corvane::update
