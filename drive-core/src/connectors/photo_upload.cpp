#include "connectors/photo_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "api/mime.hpp"
#include "connectors/photo_files.hpp"

namespace drive_core::connectors {

Result<http::FormPart> photo_part(const std::filesystem::path& path) {
  auto read_error = [&path](Error error) { return fail(std::move(error).context(fmt::format("read {}", path.string()))); };
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return read_error(Error::from_errno(errno));
  std::shared_ptr<const int> fd(new int(raw), [](const int* held) {
    ::close(*held);
    delete held;
  });
  // The photo is checked again on the descriptor that is sent, and sent
  // with the size checked here: a file replaced or cut between the search
  // and the upload is never sent short.
  struct stat info {};
  if (::fstat(raw, &info) != 0) return read_error(Error::from_errno(errno));
  if (!is_acceptable_photo(info)) return read_error(Error(ErrorKind::Io, "the photo changed after it was found"));
  http::FormPart part;
  part.name = "image";
  part.opened = http::OpenedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
  part.filename = path.has_filename() ? path.filename().string() : "photo.jpg";
  part.content_type = std::string(api::guess_content_type(path));
  return part;
}

}  // namespace drive_core::connectors
