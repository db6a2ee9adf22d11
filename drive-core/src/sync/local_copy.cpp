/*
 * Builds LocalCopy records and manages temporary download files. create_temp_download() names each
 * file with a fixed prefix and a fresh hyphenated UUID, and remove_orphan_downloads() considers
 * only names of exactly that shape, leaving fs_util to judge which of them are orphaned.
 */
#include "sync/local_copy.hpp"

#include "crypto.hpp"

namespace drive_core::sync {

LocalCopy::LocalCopy(std::filesystem::path path, bool temporary)
    : path_(std::move(path)), owned_(temporary ? fs_util::OwnedFile(path_) : fs_util::OwnedFile()) {}

// keep() hands over the open descriptor, held so the file counts as in use. owned_ is built from
// path_, which is already set because members initialize in declaration order.
LocalCopy::LocalCopy(fs_util::OwnedTempFile download) : path_(download.path()), held_(download.keep()), owned_(path_) {}

LocalCopy& LocalCopy::operator=(LocalCopy&& other) noexcept {
  if (this != &other) {
    owned_ = std::move(other.owned_);  // the old name goes first: in use until it is gone
    held_ = std::move(other.held_);
    path_ = std::move(other.path_);
  }
  return *this;
}

namespace {

constexpr std::string_view kDownloadPrefix = "corvane-drive-";

// "corvane-drive-" and a hyphenated UUID; not the request bodies'
// "corvane-drive-upload-…", nor anything else.
bool is_download_name(std::string_view name) {
  if (!name.starts_with(kDownloadPrefix)) return false;
  name.remove_prefix(kDownloadPrefix.size());
  // 36 is 32 hex digits plus four hyphens at 8, 13, 18 and 23. Upper-case hex is rejected.
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<LocalCopy> create_temp_download(const std::filesystem::path& temp_dir) {
  DRIVE_TRY_DECLARE(auto file,
                    fs_util::OwnedTempFile::create(temp_dir / (std::string(kDownloadPrefix) + uuid_v4_hyphenated())));
  return LocalCopy(std::move(file));
}

void remove_orphan_downloads(const std::filesystem::path& temp_dir) {
  fs_util::remove_orphans(temp_dir, is_download_name);
}

}  // namespace drive_core::sync
