/*
 * Keeps files with junk names in a store on local disk, one key folder per drive folder, instead
 * of sending them to the drive. Each operation strips trailing slashes from the drive path, splits
 * it into parent and name, and hashes the parent into a key folder. The name is checked as one
 * plain component before any file-system call. Listing, stat and open count only regular files,
 * found with lstat or fstat. PUT stages a copy under root/.partial and commits it into place. MOVE
 * renames within the store for a junk target, or uploads through the drive backend and then
 * unlinks the local file.
 */
#include "webdav/junk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "crypto.hpp"
#include "fs_util.hpp"
#include "text.hpp"
#include "webdav/multistatus.hpp"
#include "webdav/paths.hpp"

namespace drive_core::webdav {
namespace fs = std::filesystem;
namespace {

// The three-byte view holds the NUL, so find_first_of also rejects an embedded NUL. A
// two-character literal would end before it. For example "a\0b" fails and "report.txt" passes.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The store file of a junk file's drive path.
Result<fs::path> file_of(const fs::path& root, std::string_view drive_path) {
  // Trailing slashes go before the split, so "docs/~$a.docx/" names the same file as
  // "docs/~$a.docx".
  std::string_view path = strip_trailing_slashes(drive_path);
  return local_only_file(root, path_parent(path), path_file_name(path));
}

Error errno_error(int err, std::string_view what, const fs::path& path) {
  return Error::from_errno(err).context(fmt::format("{} {}", what, path.string()));
}

Result<void> create_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error::from_errno(ec.value()).context(fmt::format("create folder {}", dir.string())));
  return {};
}

}  // namespace

bool is_junk_name(std::string_view name) {
  return name.starts_with("~$") || name.starts_with("._") || ascii_iequals(name, "desktop.ini") ||
         ascii_iequals(name, "thumbs.db") || name == ".DS_Store";
}

std::vector<api::DriveNode> drop_junk_entries(std::vector<api::DriveNode> nodes) {
  std::erase_if(nodes, [](const api::DriveNode& node) { return is_junk_name(node.name); });
  return nodes;
}

fs::path local_only_root(const fs::path& content_dir) { return content_dir / "local-only"; }

// The folder path is hashed byte for byte, so two spellings of one folder give two key folders.
std::string folder_key(std::string_view folder_path) { return sha256_hex(folder_path).substr(0, 32); }

fs::path local_only_dir(const fs::path& root, std::string_view folder_path) {
  return root / folder_key(folder_path);
}

Result<fs::path> local_only_file(const fs::path& root, std::string_view folder_path, std::string_view name) {
  if (!is_plain_component(name)) return fail("not a plain file name: {}", utf8_lossy(name));
  return local_only_dir(root, folder_path) / fs::path(std::string(name));
}

std::vector<LocalOnlyEntry> list_local_only(const fs::path& root, std::string_view folder_path) {
  std::vector<LocalOnlyEntry> out;
  std::error_code ec;
  // A missing or unreadable key folder sets ec and gives an empty list, not an error. An error
  // while advancing ends the list with the entries gathered so far.
  fs::directory_iterator it(local_only_dir(root, folder_path), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat info {};
    // lstat rather than stat, so a symbolic link in the store is skipped instead of followed.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    out.push_back(LocalOnlyEntry{utf8_lossy(it->path().filename().string()), rfc3339_utc(info.st_mtime),
                                 static_cast<std::uint64_t>(info.st_size)});
  }
  return out;
}

std::string local_only_entries(std::string_view folder_path, const std::vector<LocalOnlyEntry>& entries,
                               std::string_view prefix) {
  std::string out;
  for (const LocalOnlyEntry& e : entries) {
    std::string path = folder_path.empty() ? e.name : std::string(folder_path) + "/" + e.name;
    out += propfind_entry(EntryProps{.path = path, .size = e.size, .modified = e.modified}, prefix);
  }
  return out;
}

std::optional<LocalOnlyFile> stat_local_only(const fs::path& root, std::string_view drive_path) {
  auto file = file_of(root, drive_path);
  if (!file) return std::nullopt;
  struct stat info {};
  if (::lstat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return LocalOnlyFile{std::move(*file), static_cast<std::uint64_t>(info.st_size), rfc3339_utc(info.st_mtime)};
}

Result<std::optional<int>> open_local_only(const fs::path& root, std::string_view drive_path) {
  auto file = file_of(root, drive_path);
  // Here an invalid name counts as no file (404). put_local_only reports the same case as an
  // error.
  if (!file) return std::optional<int>{};
  // O_NONBLOCK: a FIFO placed in the store must not block the open.
  fs_util::Fd fd(::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // O_NOFOLLOW makes a link at the last component fail with ELOOP, so a link reads as absent.
    // ENOTDIR covers a key path that is not a folder.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<int>{};
    return std::unexpected(errno_error(errno, "open", *file));
  }
  struct stat info {};
  // fstat checks the very file that was opened. A FIFO or folder fails S_ISREG, and its descriptor
  // closes when fd leaves scope. release hands ownership to the caller only on success.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::optional<int>{};
  return std::optional<int>(fd.release());
}

Result<bool> put_local_only(const fs::path& root, std::string_view drive_path,
                            const std::optional<fs::path>& body_file) {
  fs::path file;
  DRIVE_TRY_ASSIGN(file, file_of(root, drive_path));
  struct stat info {};
  // Existence is sampled before anything is written, so 201 or 204 reflects the state when the PUT
  // began.
  bool existed = ::lstat(file.c_str(), &info) == 0;
  DRIVE_TRY(create_folders(file.parent_path()));

  if (!body_file) {
    int fd;
    DRIVE_TRY_ASSIGN(fd, with_context(fs_util::create_file(file), fmt::format("create {}", file.string())));
    (void)fs_util::Fd(fd).close();  // empty: nothing to flush
    return !existed;
  }
  // The copy is made complete under a name of its own in a folder that no
  // listing reads, then renamed into place: readers see the old or the new
  // content, and a crash leaves no half-written file among the junk files.
  fs::path staging = root / ".partial";
  DRIVE_TRY(create_folders(staging));
  auto staged = with_context(fs_util::stage_copy(*body_file, staging / "upload"),
                             fmt::format("copy upload to {}", staging.string()));
  if (!staged) return std::unexpected(std::move(staged.error()));
  DRIVE_TRY(with_context(staged->commit(file), fmt::format("replace {}", file.string())));
  return !existed;
}

void delete_local_only(const fs::path& root, std::string_view drive_path) {
  auto file = file_of(root, drive_path);
  // unlink's result is dropped, so a missing file and a failure both leave DELETE answering 204.
  if (file) ::unlink(file->c_str());
}

StatusLine LocalMoveResult::status() const {
  switch (kind) {
    case Kind::Moved: return {201, "Created"};
    case Kind::BadRequest: return {400, "Bad Request"};
    case Kind::NotFound: return {404, "Not Found"};
    case Kind::Offline: return {503, "Service Unavailable"};
    // UploadFailed leaves the switch and gets the 409 below.
    case Kind::UploadFailed: break;
  }
  return {409, "Conflict"};
}

Result<LocalMoveResult> move_local_only(DriveBackend& drive, const fs::path& root, std::string_view from_path,
                                        const std::optional<std::string>& destination, std::string_view prefix) {
  using Kind = LocalMoveResult::Kind;
  // A destination that does not resolve, or one that resolves to the root (empty path), gives 400
  // before the source is looked up.
  std::optional<RequestPath> to = destination ? resolve_request_path(*destination, prefix) : std::nullopt;
  if (!to || to->path.empty()) return LocalMoveResult{Kind::BadRequest, {}};
  std::optional<LocalOnlyFile> source = stat_local_only(root, from_path);
  if (!source) return LocalMoveResult{Kind::NotFound, {}};

  // A junk target never leaves the store, so this branch comes before the online check and works
  // offline.
  if (is_junk_name(to->name)) {
    fs::path target;
    DRIVE_TRY_ASSIGN(target, local_only_file(root, to->parent, to->name));
    DRIVE_TRY(create_folders(target.parent_path()));
    // rename replaces a file already stored under the target name in the target key folder.
    if (::rename(source->path.c_str(), target.c_str()) != 0) {
      // Deleted since the look-up: as if it had never been there.
      if (errno == ENOENT) return LocalMoveResult{Kind::NotFound, {}};
      return std::unexpected(errno_error(errno, "move", source->path));
    }
    return LocalMoveResult{Kind::Moved, {}};
  }

  if (!drive.is_online()) return LocalMoveResult{Kind::Offline, {}};
  std::optional<std::string> replace_path;
  std::optional<std::string> if_match;
  // An existing node is replaced with its etag as if-match, so the upload is refused if the node
  // changed after this stat. Without a node, a new file is made in the parent.
  if (auto existing = drive.stat_path(to->path)) {
    replace_path = to->path;
    if_match = existing->etag;
  }
  auto uploaded = drive.upload_file(to->parent, source->path, to->name, replace_path, if_match);
  if (!uploaded) return LocalMoveResult{Kind::UploadFailed, std::move(uploaded.error())};
  ::unlink(source->path.c_str());
  return LocalMoveResult{Kind::Moved, {}};
}

}  // namespace drive_core::webdav
