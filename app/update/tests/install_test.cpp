// Installing packages over a program folder in a temporary folder.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "release_fixture.hpp"
#include "test_files.hpp"
#include "update/install.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using ::testing::HasSubstr;
using testing::program_files;
using testing::snapshot;
using testing::TempFolder;

class Install : public ::testing::Test {
 protected:
  // Lays out an old install that holds an extra file only it has, and puts a neighbour beside the
  // folder. before records the whole temporary folder so that a failed install can be compared
  // with it.
  void SetUp() override {
    target = InstallTarget{folder.path() / "corvane", "corvane-drive"};
    auto old = program_files("1.0.21");
    old.push_back({.path = "only-in-old.txt", .content = "old"});
    testing::write_tree(target.folder, old);
    drive_core::testing::write_file(folder.path() / "neighbour.txt", "not ours");
    before = snapshot(folder.path());
  }

  // Writes the package to a file, installs from its descriptor, and removes the file again. Later
  // snapshots then see only the install folder and its neighbour.
  drive_core::Result<void> install(const std::string& package) {
    const fs::path file = folder.path() / "package.tar.gz";
    drive_core::testing::write_file(file, package);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto result = install_package(fd, target);
    ::close(fd);
    fs::remove(file);
    return result;
  }

  TempFolder folder;
  InstallTarget target;
  std::map<std::string, std::string> before;
};

TEST_F(Install, ReplacesTheWholeFolder) {
  auto files = program_files("1.0.22");
  // The leading ./ and the unlisted lib and lib/deep folders must be normalised and created by the
  // install.
  files.push_back({.path = "./lib/deep/helper", .content = "tool", .mode = 0750});  // folders implied
  files.push_back({.path = "private.txt", .content = "p", .mode = 0600});
  // The folder gets a mode of its own, which the install must keep.
  fs::permissions(target.folder, fs::perms(0750));
  ASSERT_TRUE(install(testing::tar_gz(files))) << "install";

  const auto after = snapshot(target.folder);
  // Snapshot values are the mode followed by the content, or <folder> for a folder. Modes come out
  // as 0755 or 0644, so the 0600 private.txt reads 0644 and the 0750 helper reads 0755.
  const std::map<std::string, std::string> expected = {
      {".corvane-drive-install", "0644 "},
      {"corvane-drive", "0755 #!/bin/sh\necho 1.0.22\n"},
      {"share", "0755 <folder>"},
      {"share/notes.txt", "0644 release 1.0.22\n"},
      {"lib", "0755 <folder>"},
      {"lib/deep", "0755 <folder>"},
      {"lib/deep/helper", "0755 tool"},  // any execute bit makes it 0755
      {"private.txt", "0644 p"},
  };
  EXPECT_EQ(after, expected);
  // The folder keeps its own mode, the old files are gone, and nothing is
  // left beside it but what was there.
  EXPECT_EQ(fs::status(target.folder).permissions(), fs::perms(0750));
  std::vector<std::string> beside;
  // No staging or backup folder may remain next to the install folder after success.
  for (const auto& item : fs::directory_iterator(folder.path())) beside.push_back(item.path().filename());
  EXPECT_THAT(beside, ::testing::UnorderedElementsAre("corvane", "neighbour.txt"));
}

TEST_F(Install, AFailedInstallLeavesTheOldFilesAsTheyWere) {
  const auto good = program_files("1.0.22");
  // with adds entries to a good package and without drops one, so each case breaks exactly one
  // rule.
  auto with = [&](std::vector<Entry> extra) {
    auto entries = good;
    entries.insert(entries.end(), extra.begin(), extra.end());
    return testing::tar_gz(entries);
  };
  auto without = [&](std::string_view path) {
    auto entries = good;
    std::erase_if(entries, [&](const Entry& e) { return e.path == path; });
    return testing::tar_gz(entries);
  };
  const std::string complete = testing::tar_gz(good);

  // Each broken package must fail with its message and leave the temporary folder exactly as
  // before: old files intact and nothing staged beside them.
  struct Case {
    std::string name;
    std::string package;
    std::string message;
  } cases[] = {
      {"a path that climbs out", with({{.path = "share/../../escaped.txt", .content = "x"}}), "leaves its folder"},
      {"an absolute path", with({{.path = "/tmp/absolute.txt", .content = "x"}}), "the absolute path"},
      {"a symbolic link", with({{.path = "link", .content = "/etc", .type = Entry::Type::Symlink}}),
       "not a plain file or folder"},
      {"a hard link", with({{.path = "hard", .content = "corvane-drive", .type = Entry::Type::Hardlink}}),
       "not a plain file or folder"},
      {"one file twice", with({{.path = "share/notes.txt", .content = "again"}}), "twice"},
      {"a file where a folder goes", with({{.path = "share/notes.txt/inner", .content = "x"}}),
       "as a file and as a folder"},
      {"no program file", without("corvane-drive"), "does not hold the program file corvane-drive"},
      {"no install marker", without(".corvane-drive-install"), "does not hold the install marker"},
      {"a cut-off archive", complete.substr(0, complete.size() / 2), "damaged"},
      {"not an archive", "just some bytes, not gzip at all", "damaged"},
      {"an empty file", "", "damaged"},
  };
  for (const Case& c : cases) {
    auto result = install(c.package);
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(result.error().chain(), HasSubstr(c.message)) << c.name;
    EXPECT_EQ(snapshot(folder.path()), before) << c.name << ": the old install, and nothing else";
  }
  // Besides the snapshot of the temporary folder, nothing may have appeared in its parent either.
  EXPECT_FALSE(fs::exists(folder.path().parent_path() / "escaped.txt"));

  // A program entry without an execute bit is refused too.
  auto plain = good;
  // Dropping the execute bits of this entry makes the install refuse the package with the same
  // text as a package without a program file.
  plain[1].mode = 0644;
  auto result = install(testing::tar_gz(plain));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().chain(), HasSubstr("does not hold the program file"));
  EXPECT_EQ(snapshot(folder.path()), before);
}

TEST_F(Install, OnlyReplacesAFolderOfOurOwn) {
  const std::string package = testing::tar_gz(program_files("1.0.22"));
  // Without the marker file the folder is not treated as an install folder. before is taken again
  // because the removal changed the tree.
  fs::remove(target.folder / ".corvane-drive-install");
  before = snapshot(folder.path());
  auto unmarked = install(package);
  ASSERT_FALSE(unmarked);
  EXPECT_THAT(unmarked.error().chain(), HasSubstr("is not an install folder of this program"));
  EXPECT_EQ(snapshot(folder.path()), before);

  // An empty path, a relative path, and a folder that does not exist are each refused.
  for (const fs::path& bad : {fs::path(), fs::path("relative/corvane"), folder.path() / "missing"}) {
    target.folder = bad;
    EXPECT_FALSE(install(package)) << bad;
  }
  EXPECT_EQ(snapshot(folder.path()), before);
}

TEST_F(Install, RemovesStagingLeftByAnInstallCutShort) {
  // A folder named like an interrupted install's staging, placed beside the target. The next
  // install must remove it and leave the unrelated neighbour alone.
  const fs::path leftover = folder.path() / ".corvane.update-0123456789abcdef";
  testing::write_tree(leftover, program_files("half"));
  ASSERT_TRUE(install(testing::tar_gz(program_files("1.0.22"))));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(folder.path() / "neighbour.txt"));
}

}  // namespace
}  // namespace corvane::update
