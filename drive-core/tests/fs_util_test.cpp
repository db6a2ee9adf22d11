// The file primitives: atomic replacement, owned files, whole-file reads
// and how groups of files are made durable.
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "error.hpp"
#include "file_size_limit.hpp"
#include "fs_util.hpp"
#include "temp_root.hpp"
#include "test_files.hpp"

namespace drive_core {
namespace {

namespace fs = std::filesystem;

using WriteFileReplacing = testing::TempRoot;

// The longer first content must leave no tail after "short", so each write replaces the whole
// file. The count of one entry in root_ shows that no temporary file is left beside it.
TEST_F(WriteFileReplacing, ReplacesWholeContent) {
  fs::path file = root_ / "state.json";
  ASSERT_TRUE(fs_util::write_file_replacing(file, "a much longer first content").has_value());
  ASSERT_TRUE(fs_util::write_file_replacing(file, "short").has_value());
  EXPECT_EQ(testing::read_file(file), "short");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(WriteFileReplacing, FailedWriteLeavesOldFileAndNoTemporary) {
  fs::path file = root_ / "state.json";
  ASSERT_TRUE(fs_util::write_file_replacing(file, "old").has_value());

  // The 10000-byte write runs under with_file_size_limit with 4, so it cannot complete. The checks
  // below then require kind Io, the earlier "old" content still in place, and no leftover
  // temporary in root_.
  auto result =
      testing::with_file_size_limit(4, [&] { return fs_util::write_file_replacing(file, std::string(10000, 'x')); });

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(testing::read_file(file), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(WriteFileReplacing, MissingFolderFails) {
  // The folder "absent" is never created, so the write must fail rather than create parent
  // folders. The error text must carry the "os error 2" form.
  auto result = fs_util::write_file_replacing(root_ / "absent" / "f", "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("os error 2"), std::string::npos);
}

TEST(GroupDurability, OneSyncfsOnlyWhereTheFileSystemWritesEverythingForIt) {
  using Way = fs_util::GroupDurability;
  struct Case {
    std::uint64_t type;
    const char* name;
    Way way;
  };
  // Each case pairs a file-system type number with the way group_durability_for must choose for
  // it. The unrecognised type 0 falls to SyncEach, like every type not mapped to SyncFileSystem.
  for (const Case& c : {Case{0xEF53, "ext2/3/4", Way::SyncFileSystem}, Case{0x58465342, "XFS", Way::SyncFileSystem},
                        Case{0x9123683E, "Btrfs", Way::SyncFileSystem}, Case{0x01021994, "tmpfs", Way::SyncEach},
                        Case{0x65735546, "FUSE", Way::SyncEach}, Case{0x6969, "NFS", Way::SyncEach},
                        Case{0xFF534D42, "CIFS", Way::SyncEach}, Case{0, "unknown", Way::SyncEach}}) {
    EXPECT_EQ(fs_util::group_durability_for(c.type), c.way) << c.name;
  }
  // A path that cannot be looked up gives SyncEach, not an error.
  EXPECT_EQ(fs_util::group_durability("/no/such/folder"), Way::SyncEach);
}

using OwnedFileTest = testing::TempRoot;

TEST_F(OwnedFileTest, TheLastOwnerDeletesTheFileOnceAndReleaseKeepsIt) {
  const fs::path a = root_ / "a";
  const fs::path b = root_ / "b";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  {
    fs_util::OwnedFile first(a);
    // A moved-from OwnedFile owns nothing, so its destructor at the end of the scope deletes
    // nothing.
    fs_util::OwnedFile second(std::move(first));
    EXPECT_FALSE(first.owns());
    EXPECT_TRUE(fs::exists(a)) << "a move deletes nothing";
    fs_util::OwnedFile other(b);
    // Move-assigning over an owner deletes the file it held before, so b goes at once. Ownership
    // of a passes to other.
    other = std::move(second);  // b's owner takes a: b goes now
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(a));
  }
  // Only other owned a when the scope closed; first and second were emptied by moves, so a is
  // deleted exactly once.
  EXPECT_FALSE(fs::exists(a));

  std::ofstream(a) << "kept";
  {
    fs_util::OwnedFile owner(a);
    // release() on an rvalue hands back the path and drops ownership, so the destructor at the end
    // of the scope leaves "kept" on disk.
    EXPECT_EQ(std::move(owner).release(), a);
  }
  EXPECT_EQ(testing::read_file(a), "kept");
}

using ReadFile = testing::TempRoot;

TEST_F(ReadFile, ReadsEveryByteAndFailsOnFoldersAndMissingFiles) {
  std::string content(20000, '\0');
  // Because 7 and 256 share no factor, i*7 cast to char runs through all 256 byte values every 256
  // steps (i=37 gives 259, stored as 3). It starts with '\0', so a read that stops at a zero byte
  // or at a buffer boundary fails the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const fs::path file = root_ / "state.json";
  std::ofstream(file, std::ios::binary) << content;
  EXPECT_EQ(fs_util::read_file(file).value_or("<failed>"), content);

  // A folder and a missing path must both fail with kind Io, not return empty content.
  for (const fs::path& bad : {root_, root_ / "absent"}) {
    auto read_back = fs_util::read_file(bad);
    ASSERT_FALSE(read_back.has_value()) << bad;
    EXPECT_EQ(read_back.error().kind(), ErrorKind::Io) << bad;
  }
}

using ReadAt = testing::TempRoot;

// Positioned reads: a short count only at the end of the file, the
// descriptor's own offset untouched, and a failure of kind Io.
TEST_F(ReadAt, ReadsFromTheOffsetUpToTheEndAndLeavesTheDescriptorsOffset) {
  const fs::path file = root_ / "pending";
  std::ofstream(file, std::ios::binary) << "0123456789";
  fs_util::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  struct Case {
    std::size_t size;
    std::uint64_t offset;
    std::string_view full;
  };
  // In a 10-byte file, offset 8 with size 4 yields only "89", the short count at the end. Offset
  // 10, and offset 99 past the end, both yield 0 bytes with success, not an error.
  const Case cases[] = {{4, 0, "0123"}, {4, 8, "89"}, {3, 10, ""}, {5, 99, ""}, {10, 0, "0123456789"}};
  for (const Case& c : cases) {
    std::string buffer(c.size, '-');
    const Result<std::size_t> full = fs_util::read_full_at(fd.get(), buffer.data(), c.size, c.offset);
    ASSERT_TRUE(full.has_value()) << c.offset;
    EXPECT_EQ(buffer.substr(0, *full), c.full) << c.offset;
    const Result<std::size_t> some = fs_util::read_some_at(fd.get(), buffer.data(), c.size, c.offset);
    ASSERT_TRUE(some.has_value()) << c.offset;
    // read_some_at may stop early, but it never returns more than read_full_at found at the same
    // offset.
    EXPECT_LE(*some, *full) << c.offset;
    // Both reads are positioned, so after every case the descriptor's own offset must still be 0.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << c.offset;
  }
  char byte = 0;
  // Neither -1 nor a directory descriptor can be read, and both calls must report kind Io. held
  // keeps the directory descriptor owned for that pass of the loop.
  for (int bad : {-1, ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}) {
    fs_util::Fd held(bad);
    EXPECT_EQ(fs_util::read_full_at(bad, &byte, 1, 0).error().kind(), ErrorKind::Io) << bad;
    EXPECT_EQ(fs_util::read_some_at(bad, &byte, 1, 0).error().kind(), ErrorKind::Io) << bad;
  }
}

}  // namespace
}  // namespace drive_core
