#include "api/http_form.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "fs_util.hpp"

namespace drive_core::http {
namespace {

// A form-data name or file name inside its quotes, escaped as HTML forms do
// (", CR and LF percent-encoded), so no value can end the header early.
std::string quoted_form_name(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Feeds a file part from memory to libcurl without a copy of its bytes.
struct Form::MemoryPart {
  std::string_view bytes;
  std::size_t offset = 0;

  static size_t read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<MemoryPart*>(user);
    const std::size_t n = std::min(size * count, self->bytes.size() - self->offset);
    std::copy_n(self->bytes.data() + self->offset, n, buffer);
    self->offset += n;
    return n;
  }
  static int seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<MemoryPart*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > self->bytes.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// Feeds a file part from an open descriptor: exactly the checked size, read
// with pread so a rewind is a new offset. A file that ends sooner, or that
// holds more bytes once the checked size is read, aborts the transfer and
// is reported as such: either way it is no longer the file that was checked.
struct Form::DescriptorPart {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::string filename;
  std::optional<Error> error;

  // The last checked byte was read: one byte more means the file grew.
  bool grew() {
    char probe = 0;
    const Result<std::size_t> n = fs_util::read_some_at(fd, &probe, 1, size);
    if (!n) {
      error = n.error().context(fmt::format("cannot read upload file {}", filename));
      return true;
    }
    if (*n > 0) {
      error =
          Error(ErrorKind::Io, fmt::format("upload file {} grew past its {} bytes while it was sent", filename, size));
      return true;
    }
    return false;
  }
  static size_t read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<DescriptorPart*>(user);
    const std::uint64_t wanted = std::min<std::uint64_t>(size * count, self->size - self->offset);
    if (wanted == 0) return self->grew() ? CURL_READFUNC_ABORT : 0;
    const Result<std::size_t> n = fs_util::read_some_at(self->fd, buffer, wanted, self->offset);
    if (!n || *n == 0) {
      self->error = !n ? n.error().context(fmt::format("cannot read upload file {}", self->filename))
                       : Error(ErrorKind::Io, fmt::format("upload file {} ended before its {} bytes were sent",
                                                          self->filename, self->size));
      return CURL_READFUNC_ABORT;
    }
    self->offset += *n;
    if (self->offset == self->size && self->grew()) return CURL_READFUNC_ABORT;
    return *n;
  }
  static int seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<DescriptorPart*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > self->size) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self->offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

Form::Form() = default;
Form::~Form() = default;

Result<CURLcode> Form::build(CURL* easy, const std::vector<FormPart>& parts) {
  mime_.reset(curl_mime_init(easy));
  if (!mime_) throw std::bad_alloc();
  CURLcode first = CURLE_OK;
  for (const FormPart& part : parts) {
    DRIVE_TRY_DECLARE(const CURLcode rc, add_part(part));
    if (first == CURLE_OK) first = rc;
  }
  return first;
}

std::optional<Error> Form::part_error() {
  for (auto& reader : descriptors_) {
    if (reader->error) return std::move(reader->error);
  }
  return std::nullopt;
}

// Adds one part. Fails (kind Io) only when libcurl cannot read a file part;
// other libcurl refusals come back as the CURLcode.
Result<CURLcode> Form::add_part(const FormPart& part) {
  curl_mimepart* p = curl_mime_addpart(mime_.get());
  if (!p) throw std::bad_alloc();
  CURLcode rc = curl_mime_name(p, part.name.c_str());
  if (part.opened) {
    auto reader = std::make_unique<DescriptorPart>();
    reader->fd = part.opened->fd ? *part.opened->fd : -1;
    reader->size = part.opened->size;
    reader->filename = part.filename;
    descriptors_.push_back(std::move(reader));
    if (rc == CURLE_OK) {
      rc = curl_mime_data_cb(p, static_cast<curl_off_t>(part.opened->size), &DescriptorPart::read,
                             &DescriptorPart::seek, nullptr, descriptors_.back().get());
    }
    if (rc == CURLE_OK && !part.filename.empty()) rc = curl_mime_filename(p, part.filename.c_str());
    if (rc == CURLE_OK && !part.content_type.empty()) rc = curl_mime_type(p, part.content_type.c_str());
  } else if (part.file) {
    if (rc == CURLE_OK) rc = curl_mime_filedata(p, part.file->c_str());
    if (rc == CURLE_READ_ERROR) {
      return fail(Error(ErrorKind::Io, fmt::format("cannot read upload file {}", part.file->string())));
    }
    if (rc == CURLE_OK && !part.filename.empty()) rc = curl_mime_filename(p, part.filename.c_str());
    if (rc == CURLE_OK && !part.content_type.empty()) rc = curl_mime_type(p, part.content_type.c_str());
  } else if (rc == CURLE_OK && !part.filename.empty() && part.content_type.empty()) {
    // A file part from memory with no type of its own: libcurl would guess
    // one from the file name, so the disposition is ours.
    SlistPtr disposition;
    append(disposition, "Content-Disposition: form-data; name=\"" + quoted_form_name(part.name) + "\"; filename=\"" +
                            quoted_form_name(part.filename) + "\"");
    memory_.push_back(std::make_unique<MemoryPart>(MemoryPart{part.value}));
    rc = curl_mime_data_cb(p, static_cast<curl_off_t>(part.value.size()), &MemoryPart::read, &MemoryPart::seek, nullptr,
                           memory_.back().get());
    if (rc == CURLE_OK) rc = curl_mime_headers(p, disposition.release(), 1);
  } else if (rc == CURLE_OK) {
    rc = curl_mime_data(p, part.value.data(), part.value.size());
    if (rc == CURLE_OK && !part.filename.empty()) rc = curl_mime_filename(p, part.filename.c_str());
    if (rc == CURLE_OK && !part.content_type.empty()) rc = curl_mime_type(p, part.content_type.c_str());
  }
  return rc;
}

}  // namespace drive_core::http
