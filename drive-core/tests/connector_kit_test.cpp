// The kit the connectors share (connectors/): record text, Windows paths,
// photo parts, state files, sync replies and bodies, and endpoints. The
// rules of a run's batches are connectors_run_plan_test.cpp.
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/url.hpp"
#include "connectors/flat_record.hpp"
#include "connectors/photo_files.hpp"
#include "connectors/photo_upload.hpp"
#include "connectors/requests.hpp"
#include "connectors/state_file.hpp"
#include "connectors/sync_reply.hpp"
#include "fs_util.hpp"
#include "json/string_literal.hpp"
#include "number_text.hpp"
#include "paths.hpp"
#include "temp_root.hpp"
#include "test_files.hpp"

namespace drive_core::connectors {
namespace {

namespace fs = std::filesystem;
using api::company_endpoint;
using api::without_trailing_slashes;
using json::append_json_string;
using testing::read_file;
using testing::write_file;

TEST(RecordText, NumbersAndStrings) {
  struct NumberCase {
    double value;
    const char* text;
  };
  const NumberCase numbers[] = {{20.0, "20.0"},
                                {0.1, "0.1"},
                                {1.0 / 3, "0.3333333333333333"},
                                {123456789012.0, "123456789012.0"},
                                {-2.5e-7, "-2.5e-07"},
                                {5e-324, "5e-324"},
                                {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const auto& c : numbers) {
    std::string out;
    append_json_number(out, c.value);
    EXPECT_EQ(out, c.text);
    double back = 0;
    std::from_chars(out.data(), out.data() + out.size(), back);
    EXPECT_EQ(back, c.value) << out;
  }
  struct StringCase {
    std::string value;
    std::string text;
  };
  const StringCase strings[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA8 \xE2\x80\x94 \xF0\x9F\x98\x80", "\"\xC3\xA8 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : strings) {
    std::string out;
    append_json_string(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(WindowsPaths, FoldersOfPhotoPaths) {
  struct Case {
    std::string text;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"C:\\Foto\\A123.JPG", "C:/Foto"},
      {"C:/Foto/A123.JPG", "C:/Foto"},
      {"C:\\Foto/Sub\\A123.JPG", "C:/Foto/Sub"},
      {"A123.JPG", ""},
      {"C:\\A123.JPG", "C:/"},
      {"\\\\server\\share\\dir\\A.JPG", "//server/share/dir"},
      {"\\\\server\\share\\A.JPG", "//server/share/"},
      {"C:\\", std::nullopt},
      {"C:", std::nullopt},
      {"\\", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"C:\\Foto\\", "C:/"},
      {"/srv/photos/A.JPG", "/srv/photos"},
  };
  for (const Case& c : cases) {
    auto folder = windows_parent(c.text);
    if (c.folder) {
      ASSERT_TRUE(folder.has_value()) << c.text;
      EXPECT_EQ(folder->string(), *c.folder) << c.text;
    } else {
      EXPECT_EQ(folder, std::nullopt) << c.text;
    }
  }
  EXPECT_EQ(windows_path("C:\\SlabSmithData").string(), "C:/SlabSmithData");
}

using PhotoPart = testing::TempRoot;

TEST_F(PhotoPart, NamesTheFileAndIsCheckedAgain) {
  struct Case {
    std::string name;
    std::string content_type;
  };
  const Case cases[] = {{"partialRes.jpg", "image/jpeg"}, {"Image.png", "image/png"}, {"A1_HD.JPG", "image/jpeg"}};
  for (const Case& c : cases) {
    file(root_ / "slab" / c.name, 3);
    auto part = photo_part(FoundPhoto{root_, std::filesystem::path("slab") / c.name});
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(part->name, "image");
    EXPECT_FALSE(part->file.has_value());
    ASSERT_TRUE(part->opened.has_value());
    EXPECT_EQ(part->opened->size, 3u);
    EXPECT_EQ(part->filename, c.name);
    EXPECT_EQ(part->content_type, c.content_type);
  }
  auto missing = photo_part(FoundPhoto{root_, "gone.jpg"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().chain(),
            "read " + (root_ / "gone.jpg").string() + ": No such file or directory (os error 2)");
}

// What was found is opened again without following a link below the photo
// folder and without blocking: a photo emptied, swapped for a link (to a
// file or as its folder) or for a FIFO since the search is refused at once,
// never sent and never waited on.
TEST_F(PhotoPart, WhatChangedSinceTheSearchIsRefused) {
  file("elsewhere/secret.jpg", 5);
  file("slab/emptied.jpg", 0);
  std::filesystem::create_symlink(root_ / "elsewhere" / "secret.jpg", root_ / "slab" / "Image.jpg");
  ASSERT_EQ(::mkfifo((root_ / "slab" / "fifo.jpg").c_str(), 0600), 0);
  std::filesystem::create_directory_symlink(root_ / "elsewhere", root_ / "linked-slab");
  const std::filesystem::path relatives[] = {"slab/emptied.jpg", "slab/Image.jpg", "slab/fifo.jpg",
                                             "linked-slab/secret.jpg"};
  for (const auto& relative : relatives) {
    auto part = photo_part(FoundPhoto{root_, relative});
    ASSERT_FALSE(part.has_value()) << relative;
    EXPECT_EQ(part.error().chain(), "read " + (root_ / relative).string() + ": the photo changed after it was found");
  }
  // A bare file name (an empty folder) is found and opened in the current
  // folder.
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(root_ / "elsewhere");
  const connectors::PhotoSearch bare = find_photo_below({}, {}, std::array<std::string_view, 1>{"secret.jpg"});
  auto bare_part = bare.photo ? photo_part(*bare.photo) : Result<http::FormPart>(fail("not found"));
  std::filesystem::current_path(here);
  EXPECT_EQ(bare, (PhotoSearch{FoundPhoto{{}, "secret.jpg"}, false}));
  ASSERT_TRUE(bare_part.has_value()) << bare_part.error().chain();
  EXPECT_EQ(bare_part->opened->size, 5u);
  // The photo folder itself may be a link.
  std::filesystem::create_directory_symlink(root_ / "elsewhere", root_ / "photos-link");
  auto through = photo_part(FoundPhoto{root_ / "photos-link", "secret.jpg"});
  ASSERT_TRUE(through.has_value()) << through.error().chain();
  EXPECT_EQ(through->opened->size, 5u);
}

using StateFile = testing::TempRoot;

TEST_F(StateFile, WrittenWholeIntoItsOwnFolder) {
  const Paths paths = Paths::under(root_);
  auto path = state_file_path(paths, "slabsmith", "company-7");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, root_ / "home" / ".zellow" / "slabsmith-company-7.json");
  EXPECT_EQ(read_state_file(path), std::nullopt);

  ASSERT_TRUE(write_state_file(path, "{}").has_value());
  EXPECT_EQ(read_state_file(path), "{}");
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(path->parent_path()), fs::directory_iterator()), 1);

  // A company id that is not a plain name has no state file.
  for (const char* company : {"", "..", "a/b", "a\\b"}) {
    auto none = state_file_path(paths, "slabsmith", company);
    EXPECT_EQ(none, std::nullopt) << company;
    EXPECT_FALSE(write_state_file(none, "{}").has_value());
  }

  // A folder that cannot be made is the file system's error, unchanged.
  write_file(root_ / "blocker", "x");
  auto blocked = write_state_file(root_ / "blocker" / "slabsmith-c.json", "{}");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
  EXPECT_EQ(blocked.error().chain(), "Not a directory (os error 20)");
}

// A write cut short by a crash leaves "{name}.tmp-{hex}" beside the state
// file; the next read removes it, but not a temporary file still being
// written nor another state file's.
TEST_F(StateFile, ReadingSweepsTheLeftoversOfCutWrites) {
  const Paths paths = Paths::under(root_);
  auto path = state_file_path(paths, "taglio", "c1");
  ASSERT_TRUE(path.has_value());
  ASSERT_TRUE(write_state_file(path, "{}").has_value());
  const fs::path folder = path->parent_path();
  const fs::path left = folder / ("taglio-c1.json.tmp-" + std::string(32, 'a'));
  const fs::path others = folder / ("lt3raptor-c1.json.tmp-" + std::string(32, 'a'));
  write_file(left, "{\"hashes\":");
  write_file(others, "{");
  auto live = fs_util::OwnedTempFile::create(folder / ("taglio-c1.json.tmp-" + std::string(32, 'b')));
  ASSERT_TRUE(live.has_value());

  EXPECT_EQ(read_state_file(path), "{}");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(others));
  EXPECT_TRUE(fs::exists(live->path()));
}

// A state file saved many times in a run: replaced whole each time, nothing
// left beside it, and flushed to disk when a flush is due or at finish().
// A flush is seen here by its failure on a file removed behind the saver.
TEST_F(StateFile, SavedManyTimesAndFlushedInGroups) {
  auto path = state_file_path(Paths::under(root_), "taglio", "c1");
  ASSERT_TRUE(path.has_value());
  std::chrono::steady_clock::time_point now{};
  const auto clock = [&now] { return now; };
  {
    StateFileSaver saver(path, std::chrono::seconds(5), clock);
    ASSERT_TRUE(saver.save("{\"hashes\":{}}").has_value());
    ASSERT_TRUE(saver.save("{\"hashes\":{\"A\":\"1\"}}").has_value());
    EXPECT_EQ(read_file(*path), "{\"hashes\":{\"A\":\"1\"}}");
    EXPECT_EQ(std::distance(fs::directory_iterator(path->parent_path()), fs::directory_iterator()), 1);
    // Not due yet: finish() flushes, and fails for the file that is gone.
    fs::remove(*path);
    auto finished = saver.finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().chain(), "No such file or directory (os error 2)");
    EXPECT_TRUE(saver.finish().has_value());  // nothing left to flush
  }
  {
    StateFileSaver saver(path, std::chrono::seconds(5), clock);
    now += std::chrono::seconds(4);
    ASSERT_TRUE(saver.save("{}").has_value());
    now += std::chrono::seconds(1);
    ASSERT_TRUE(saver.save("{}").has_value());  // due: flushed with this save
    fs::remove(*path);
    EXPECT_TRUE(saver.finish().has_value());
  }

  StateFileSaver no_file(std::nullopt);
  auto refused = no_file.save("{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain(), "the company id is not a valid file name");
  write_file(root_ / "blocker", "x");
  StateFileSaver blocked(root_ / "blocker" / "taglio-c.json");
  auto not_saved = blocked.save("{}");
  ASSERT_FALSE(not_saved.has_value());
  EXPECT_EQ(not_saved.error().kind(), ErrorKind::Io);
  EXPECT_EQ(not_saved.error().chain(), "Not a directory (os error 20)");
}

TEST(SyncReply, CountsAndRequestedPhotos) {
  struct Case {
    const char* data;
    std::uint64_t upserted;
    std::uint64_t skipped;
    std::vector<std::string> needs_image;
  };
  const Case cases[] = {
      {R"({"upserted":3,"skipped":2,"needs_image":["a","B"]})", 3, 2, {"a", "B"}},
      {R"(null)", 0, 0, {}},
      {R"([1,2])", 0, 0, {}},
      {R"({"upserted":-1,"skipped":2.5})", 0, 0, {}},
      {R"({"upserted":5.0,"skipped":"3"})", 0, 0, {}},
      {R"({"upserted":1e2,"skipped":true})", 0, 0, {}},
      {R"({"upserted":18446744073709551615})", 18446744073709551615u, 0, {}},
      {R"({"needs_image":[1,null,"x",{"id":"y"},"x"]})", 0, 0, {"x", "x"}},
      {R"({"needs_image":"x"})", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SlabSyncReply reply = read_sync_reply(nlohmann::json::parse(c.data));
    EXPECT_EQ(reply.upserted, c.upserted) << c.data;
    EXPECT_EQ(reply.skipped, c.skipped) << c.data;
    EXPECT_EQ(reply.needs_image, c.needs_image) << c.data;
  }
  // Deep values beside the fields are passed over, not walked.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const SlabSyncReply deep_reply = read_sync_reply(
      nlohmann::json::parse(R"({"upserted":2,"x":)" + deep + R"(,"needs_image":[)" + deep + R"(,"a"]})"));
  EXPECT_EQ(deep_reply.upserted, 2u);
  EXPECT_EQ(deep_reply.needs_image, std::vector<std::string>{"a"});
}

TEST(Requests, EndpointsAndSyncBodies) {
  EXPECT_EQ(without_trailing_slashes("https://api.example/api/v1///"), "https://api.example/api/v1");
  EXPECT_EQ(without_trailing_slashes("https://api.example/api/v1"), "https://api.example/api/v1");
  EXPECT_EQ(company_endpoint("https://h/api/v1", "c-1", "slabsmith", "sync"),
            "https://h/api/v1/companies/c-1/slabsmith/sync");
  EXPECT_EQ(company_endpoint("https://h/api/v1", "../x?y", "slab-inventory", "image"),
            "https://h/api/v1/companies/%2E%2E%2Fx%3Fy/slab-inventory/image");

  FlatRecord a;
  a.set("name", std::string("A"));
  a.set("code", JsonNull{});
  FlatRecord b;
  b.set("width", 2.0);
  const FlatRecord* both[] = {&a, &b};
  EXPECT_EQ(sync_body(both), R"({"slabs":[{"code":null,"name":"A"},{"width":2.0}]})");
  EXPECT_EQ(sync_body({}), R"({"slabs":[]})");
  const std::string texts[] = {R"({"code":"A1"})", R"({"code":"B2"})"};
  EXPECT_EQ(sync_body_of_texts(texts), R"({"slabs":[{"code":"A1"},{"code":"B2"}]})");
  EXPECT_EQ(sync_body_of_texts({}), R"({"slabs":[]})");
}

}  // namespace
}  // namespace drive_core::connectors
