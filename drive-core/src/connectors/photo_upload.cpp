#include "connectors/photo_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "api/mime.hpp"
#include "fs_util.hpp"

namespace drive_core::connectors {

Result<http::FormPart> photo_part(const std::filesystem::path& path) {
  // Opened here only to tell "cannot be opened" apart from a failed upload;
  // the client opens it again to stream it.
  const fs_util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::from_errno(errno).context(fmt::format("read {}", path.string())));
  http::FormPart part;
  part.name = "image";
  part.file = path;
  part.filename = path.has_filename() ? path.filename().string() : "photo.jpg";
  part.content_type = std::string(api::guess_content_type(path));
  return part;
}

}  // namespace drive_core::connectors
