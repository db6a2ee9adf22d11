#include "sync/local_copy.hpp"

#include "crypto.hpp"

namespace drive_core {

LocalCopy::~LocalCopy() { remove_temp_file(); }

LocalCopy::LocalCopy(fs_util::OwnedTempFile download)
    : path_(download.path()), temporary_(true), held_(download.keep()) {}  // the name goes in remove_temp_file()

LocalCopy::LocalCopy(LocalCopy&& other) noexcept
    : path_(std::move(other.path_)), temporary_(other.temporary_), held_(std::move(other.held_)) {
  other.temporary_ = false;
}

LocalCopy& LocalCopy::operator=(LocalCopy&& other) noexcept {
  if (this != &other) {
    remove_temp_file();
    path_ = std::move(other.path_);
    temporary_ = other.temporary_;
    held_ = std::move(other.held_);
    other.temporary_ = false;
  }
  return *this;
}

void LocalCopy::remove_temp_file() noexcept {
  if (temporary_) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    temporary_ = false;
  }
  (void)held_.close();  // in use until the name is gone
}

namespace {

constexpr std::string_view kDownloadPrefix = "corvane-drive-";

// "corvane-drive-" and a hyphenated UUID; not the request bodies'
// "corvane-drive-upload-…", nor anything else.
bool is_download_name(std::string_view name) {
  if (!name.starts_with(kDownloadPrefix)) return false;
  name.remove_prefix(kDownloadPrefix.size());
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
  auto file = fs_util::OwnedTempFile::create(temp_dir / (std::string(kDownloadPrefix) + uuid_v4_hyphenated()));
  if (!file) return std::unexpected(std::move(file.error()));
  return LocalCopy(std::move(*file));
}

void remove_orphan_downloads(const std::filesystem::path& temp_dir) {
  fs_util::remove_orphans(temp_dir, is_download_name);
}

}  // namespace drive_core
