/*
 * Spools changed slabs to an owned temporary file as length-prefixed records, gathering writes in
 * memory up to 1 MiB. add appends a record to buffer_ and stores its end offset, counted as
 * written_ plus the buffer's length. flush writes the buffer out and advances written_. read
 * flushes first, so every byte of the requested range is in the file, then fetches the range with
 * one positioned read.
 */
#include "taglio/pending.hpp"

#include <cstring>

namespace drive_core::taglio {
namespace {

// Writes are gathered up to this size.
constexpr std::size_t kFlushAt = 1 << 20;

// Each field: its length (8 bytes, this machine's order; the file never
// leaves the run), then its bytes. The folder has a leading flag byte.
void put(std::string& out, std::string_view field) {
  // For example, the field "AB" becomes 10 bytes: the length 2 as 8 bytes, then 'A' and 'B'.
  const std::uint64_t size = field.size();
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(field);
}

// False when fewer bytes remain than the length prefix or than the length it gives; `in` may then
// be partly consumed, and the caller treats any false as a damaged file.
bool take(std::string_view& in, std::string& field) {
  std::uint64_t size = 0;
  if (in.size() < sizeof size) return false;
  std::memcpy(&size, in.data(), sizeof size);
  in.remove_prefix(sizeof size);
  if (in.size() < size) return false;
  field.assign(in.substr(0, size));
  in.remove_prefix(size);
  return true;
}

}  // namespace

Result<PendingSlabs> PendingSlabs::create(const std::filesystem::path& near) {
  DRIVE_TRY_DECLARE(auto file, fs_util::OwnedTempFile::create(fs_util::replacement_temp_path(near), /*readable=*/true));
  return PendingSlabs(std::move(file));
}

Result<void> PendingSlabs::add(const PendingSlab& slab) {
  put(buffer_, slab.code);
  put(buffer_, slab.hash);
  put(buffer_, slab.record_text);
  // The flag tells an absent folder from an empty path; the path's field follows either way, empty
  // when there is no folder.
  buffer_.push_back(slab.photo_folder ? '\1' : '\0');
  put(buffer_, slab.photo_folder ? slab.photo_folder->native() : std::string());
  // An absolute file offset: with 1000 bytes already written and 150 in the buffer, this slab ends
  // at 1150.
  ends_.push_back(written_ + buffer_.size());
  if (buffer_.size() >= kFlushAt) return flush();
  return {};
}

Result<void> PendingSlabs::flush() {
  DRIVE_TRY(fs_util::write_all(file_.fd(), buffer_));
  written_ += buffer_.size();
  buffer_.clear();
  return {};
}

Result<std::vector<PendingSlab>> PendingSlabs::read(std::size_t begin, std::size_t end) {
  std::vector<PendingSlab> slabs;
  if (begin >= end) return slabs;
  if (!buffer_.empty()) DRIVE_TRY(flush());
  // For begin 2 and end 4 the bytes run from ends_[1] to ends_[3], the second and third slabs'
  // records in one read.
  const std::uint64_t from = begin == 0 ? 0 : ends_[begin - 1];
  std::string bytes(ends_[end - 1] - from, '\0');
  DRIVE_TRY_DECLARE(const std::size_t read, fs_util::read_full_at(file_.fd(), bytes.data(), bytes.size(), from));
  if (read < bytes.size()) return fail(Error(ErrorKind::Io, "the pending slabs file ended early"));
  std::string_view in = bytes;
  slabs.resize(end - begin);
  for (PendingSlab& slab : slabs) {
    std::string folder;
    // The check that `in` is not empty makes sure a flag byte exists before front() reads it.
    bool ok = take(in, slab.code) && take(in, slab.hash) && take(in, slab.record_text) && !in.empty();
    const bool has_folder = ok && in.front() == '\1';
    if (ok) in.remove_prefix(1);
    ok = ok && take(in, folder);
    if (!ok) return fail(Error(ErrorKind::Io, "the pending slabs file is damaged"));
    if (has_folder) slab.photo_folder = std::filesystem::path(std::move(folder));
  }
  return slabs;
}

}  // namespace drive_core::taglio
