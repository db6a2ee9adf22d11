#include "sync/local_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "crypto.hpp"

namespace drive_core {

LocalCopy::~LocalCopy() { remove_temp_file(); }

LocalCopy::LocalCopy(LocalCopy&& other) noexcept
    : path_(std::move(other.path_)), temporary_(other.temporary_) {
  other.temporary_ = false;
}

LocalCopy& LocalCopy::operator=(LocalCopy&& other) noexcept {
  if (this != &other) {
    remove_temp_file();
    path_ = std::move(other.path_);
    temporary_ = other.temporary_;
    other.temporary_ = false;
  }
  return *this;
}

void LocalCopy::remove_temp_file() noexcept {
  if (!temporary_) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  temporary_ = false;
}

Result<std::filesystem::path> create_temp_download(const std::filesystem::path& temp_dir) {
  std::filesystem::path path = temp_dir / ("corvane-drive-" + uuid_v4_hyphenated());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  ::close(fd);
  return path;
}

}  // namespace drive_core
