// Request bodies: the spool file of an upload and the sinks the reader
// writes body bytes to.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "crypto.hpp"
#include "webdav/request_reader.hpp"

namespace drive_core::webdav {

namespace fs = std::filesystem;

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::filesystem::path SpoolFile::release() && {
  std::filesystem::path path = std::move(path_);
  path_.clear();
  return path;
}

void SpoolFile::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  path_.clear();
}

Result<void> MemoryBodySink::write(std::string_view bytes) {
  bytes_.append(bytes);
  return {};
}

Result<RequestBody> MemoryBodySink::finish() {
  if (bytes_.empty()) return RequestBody{};
  return RequestBody{std::move(bytes_)};
}

std::filesystem::path temp_upload_path(const std::filesystem::path& dir) {
  return dir / ("corvane-drive-upload-" + uuid_v4_hyphenated());
}

Result<std::unique_ptr<SpoolBodySink>> SpoolBodySink::create(const std::filesystem::path& dir) {
  fs::path path = temp_upload_path(dir);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  return std::unique_ptr<SpoolBodySink>(new SpoolBodySink(std::move(path), fd));
}

SpoolBodySink::~SpoolBodySink() {
  if (fd_ >= 0) ::close(fd_);
  // file_, when still held, deletes the unfinished spool file.
}

Result<void> SpoolBodySink::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(Error(ErrorKind::Io, "spool file is closed"));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    if (n == 0) return std::unexpected(Error(ErrorKind::Io, "write accepted no bytes"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<RequestBody> SpoolBodySink::finish() {
  if (fd_ < 0 || !file_) return std::unexpected(Error(ErrorKind::Io, "spool file is closed"));
  int fd = fd_;
  fd_ = -1;
  // close() releases the descriptor even when it reports an error; the
  // error means the data may not have reached the file.
  if (::close(fd) != 0) return std::unexpected(Error::from_errno(errno));
  RequestBody body{std::move(*file_)};
  file_.reset();
  return body;
}

}  // namespace drive_core::webdav
