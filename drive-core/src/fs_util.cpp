#include "fs_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "crypto.hpp"

namespace drive_core::fs_util {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> Fd::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(Error::from_errno(errno));
  return {};
}

Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temp = path;
  temp += ".tmp-" + uuid_v4_simple();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));

  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = std::unexpected(Error::from_errno(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(Error::from_errno(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = std::unexpected(Error::from_errno(errno));
  }
  if (!written) ::unlink(temp.c_str());
  return written;
}

Result<int> create_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  return fd;
}

}  // namespace drive_core::fs_util
