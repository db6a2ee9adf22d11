// The file half of CacheStore: content paths, the look-up and move of
// legacy flat-named files, removal and the size of the content folder.
// Nothing here takes the store's lock.
#include "cache/content_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "cache/store.hpp"
#include "crypto.hpp"

namespace drive_core::cache {
namespace fs = std::filesystem;

namespace {

// True when the entry's file-system information can be read, following
// links; a folder counts too. The error of a failed look-up is dropped.
bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> copy_fd(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    if (n == 0) return {};
    DRIVE_TRY(write_all(to, buffer.data(), static_cast<std::size_t>(n)));
  }
}

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the failure (a late write error shows here).
  Result<void> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(Error::from_errno(errno));
    return {};
  }

 private:
  int fd_;
};

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

}  // namespace

Error io_error(const std::error_code& ec) { return Error::from_errno(ec.value()); }

Result<void> copy_file_replacing(const fs::path& source, const fs::path& target) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(Error::from_errno(errno));

  fs::path temp = target;
  temp += ".tmp-" + uuid_v4_simple();
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(Error::from_errno(errno));

  auto copied = copy_fd(in.get(), out.get());
  if (copied && ::fsync(out.get()) != 0) copied = std::unexpected(Error::from_errno(errno));
  auto closed = out.close();
  if (copied && !closed) copied = std::move(closed);
  if (copied && ::rename(temp.c_str(), target.c_str()) != 0) {
    copied = std::unexpected(Error::from_errno(errno));
  }
  if (!copied) ::unlink(temp.c_str());
  return copied;
}

std::optional<std::string> flat_name(std::string_view drive_path) {
  std::string name;
  name.reserve(drive_path.size() + 8);
  for (char c : drive_path) {
    if (c == '/') {
      name += "__";
    } else {
      name += c;
    }
  }
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) return std::nullopt;
  return name;
}

fs::path CacheStore::content_path(std::string_view path) const {
  std::string hash = sha256_hex(path);
  return content_dir_ / hash.substr(0, 2) / hash;
}

Result<std::optional<fs::path>> CacheStore::locate_content(std::string_view path) {
  fs::path hashed = content_path(path);
  if (entry_exists(hashed)) return hashed;

  std::optional<std::string> flat = flat_name(path);
  if (!flat) return std::nullopt;
  fs::path flat_path = content_dir_ / *flat;
  if (!entry_exists(flat_path)) return std::nullopt;

  std::error_code ec;
  fs::create_directories(hashed.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec));
  if (::rename(flat_path.c_str(), hashed.c_str()) != 0) {
    // A concurrent look-up of the same path may have moved it first.
    if (entry_exists(hashed)) return hashed;
    DRIVE_TRY(copy_file_replacing(flat_path, hashed));
    if (::unlink(flat_path.c_str()) != 0) return std::unexpected(Error::from_errno(errno));
  }
  return hashed;
}

bool CacheStore::has_content(std::string_view path) {
  auto found = locate_content(path);
  return found && found->has_value();
}

Result<void> CacheStore::remove_content(std::string_view path) {
  std::array<std::optional<fs::path>, 2> names;
  names[0] = content_path(path);
  if (auto flat = flat_name(path)) names[1] = content_dir_ / *flat;

  for (const auto& name : names) {
    if (!name || !entry_exists(*name)) continue;
    if (::unlink(name->c_str()) != 0) return std::unexpected(Error::from_errno(errno));
    fs::path folder = name->parent_path();
    // Succeeds only when the folder is now empty; a failure is of no concern.
    if (folder != content_dir_) ::rmdir(folder.c_str());
  }
  return {};
}

Result<std::uint64_t> CacheStore::content_size() {
  if (!entry_exists(content_dir_)) return 0;

  // Depth first with an explicit stack, so deep trees cannot exhaust the
  // call stack. Links to folders are not walked (a link cycle would never
  // end); links to files count with their target's size. An entry or
  // sub-folder that vanishes during the walk (a concurrent removal or the
  // rename of a temporary file) is skipped rather than failing the walk.
  std::uint64_t total = 0;
  std::vector<fs::path> stack{content_dir_};
  while (!stack.empty()) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      if (is_not_found(ec) && folder != content_dir_) continue;
      return std::unexpected(io_error(ec));
    }
    for (; it != fs::directory_iterator(); ) {
      const fs::directory_entry& entry = *it;
      fs::file_status status = entry.status(ec);
      if (ec && !is_not_found(ec)) return std::unexpected(io_error(ec));
      if (!ec) {
        if (fs::is_directory(status)) {
          bool link = entry.is_symlink(ec);
          if (ec) return std::unexpected(io_error(ec));
          if (!link) stack.push_back(entry.path());
        } else if (fs::is_regular_file(status)) {
          std::uintmax_t size = entry.file_size(ec);
          if (ec && !is_not_found(ec)) return std::unexpected(io_error(ec));
          if (!ec) total += size;
        }
      }
      it.increment(ec);
      if (ec) return std::unexpected(io_error(ec));
    }
  }
  return total;
}

}  // namespace drive_core::cache
