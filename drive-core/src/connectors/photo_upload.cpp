#include "connectors/photo_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "api/mime.hpp"
#include "fs_util.hpp"

namespace drive_core::connectors {
namespace {

constexpr std::string_view kChanged = "the photo changed after it was found";

// Opens the photo for reading, walking down from its folder one component
// at a time: a component that has become a link fails (ELOOP, ENOTDIR)
// instead of being followed, and O_NONBLOCK lets a FIFO open at once, for
// the caller's fstat to refuse.
Result<fs_util::Fd> open_below(const FoundPhoto& photo) {
  const std::vector<std::filesystem::path> parts(photo.relative.begin(), photo.relative.end());
  if (parts.empty()) return fail(Error(ErrorKind::Io, std::string(kChanged)));
  // An empty folder (a bare file name in the database) is the current one.
  const std::filesystem::path folder = photo.folder.empty() ? std::filesystem::path(".") : photo.folder;
  fs_util::Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(Error::from_errno(errno));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    fs_util::Fd next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int error = errno;
      if (error == ENOTDIR || error == ELOOP) return fail(Error(ErrorKind::Io, std::string(kChanged)));
      return fail(Error::from_errno(error));
    }
    dir = std::move(next);
  }
  fs_util::Fd file(
      ::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    const int error = errno;
    if (error == ELOOP) return fail(Error(ErrorKind::Io, std::string(kChanged)));
    return fail(Error::from_errno(error));
  }
  return file;
}

}  // namespace

Result<http::FormPart> photo_part(const FoundPhoto& photo) {
  const std::filesystem::path path = photo.path();
  auto read_error = [&path](Error error) {
    return fail(std::move(error).context(fmt::format("read {}", path.string())));
  };
  auto opened = open_below(photo);
  if (!opened) return read_error(std::move(opened.error()));
  // The photo is checked again on the descriptor that is sent, and sent
  // with the size checked here: a file replaced or cut between the search
  // and the upload is never sent short.
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) return read_error(Error::from_errno(errno));
  if (!is_acceptable_photo(info)) return read_error(Error(ErrorKind::Io, std::string(kChanged)));
  std::shared_ptr<const int> fd(new int(opened->release()), [](const int* held) {
    ::close(*held);
    delete held;
  });
  http::FormPart part;
  part.name = "image";
  part.opened = http::OpenedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
  part.filename = path.has_filename() ? path.filename().string() : "photo.jpg";
  part.content_type = std::string(api::guess_content_type(path));
  return part;
}

}  // namespace drive_core::connectors
