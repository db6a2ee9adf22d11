#include "webdav/request_body.hpp"

#include <fcntl.h>

#include <cerrno>

#include "crypto.hpp"

namespace drive_core::webdav {

namespace fs = std::filesystem;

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
  fs_util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(Error::from_errno(errno));
  return std::unique_ptr<SpoolBodySink>(new SpoolBodySink(std::move(path), std::move(fd)));
}

// fd_ closes the file; file_, when still held, deletes the unfinished spool
// file.
SpoolBodySink::~SpoolBodySink() = default;

Result<void> SpoolBodySink::write(std::string_view bytes) {
  if (!fd_.valid()) return std::unexpected(Error(ErrorKind::Io, "spool file is closed"));
  return fs_util::write_all(fd_.get(), bytes);
}

Result<RequestBody> SpoolBodySink::finish() {
  if (!fd_.valid() || !file_) return std::unexpected(Error(ErrorKind::Io, "spool file is closed"));
  // close() releases the descriptor even when it reports an error; the
  // error means the data may not have reached the file.
  DRIVE_TRY(fd_.close());
  RequestBody body{std::move(*file_)};
  file_.reset();
  return body;
}

}  // namespace drive_core::webdav
