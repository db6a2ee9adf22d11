// What a change through the drive put there is what a read gives back,
// online and offline; and an online read of a pinned file serves the
// version the service has. The drive engine over the fake cloud drive
// (HTTPS) and a real offline cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/client.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/pin_table.hpp"
#include "drive_stack.hpp"
#include "file_size_limit.hpp"
#include "stored_node.hpp"
#include "sync/read_choice.hpp"
#include "test_files.hpp"

namespace drive_core::testing {
namespace {

namespace fs = std::filesystem;
using sync::ReadChoice;
using sync::StatAnswer;
using ::testing::ElementsAre;

// --- The rule -------------------------------------------------------------------

TEST(ReadChoiceRule, TheStatOfTheReadDecidesWhichVersionIsServed) {
  struct Case {
    bool stored;
    std::optional<std::string_view> stored_etag;
    StatAnswer answer;
    std::optional<std::string_view> entry_etag;
    ReadChoice choice;
  };
  const Case cases[] = {
      {true, "e1", StatAnswer::File, "e1", ReadChoice::Stored},
      {true, "e1", StatAnswer::File, "e2", ReadChoice::Download},          // a colleague's change
      {true, std::nullopt, StatAnswer::File, "e2", ReadChoice::Download},  // stored without an etag
      {true, "e1", StatAnswer::File, std::nullopt, ReadChoice::Stored},    // nothing to compare
      {false, std::nullopt, StatAnswer::File, "e1", ReadChoice::Download},
      {true, "e1", StatAnswer::Gone, std::nullopt, ReadChoice::Gone},  // as HEAD answers
      {false, std::nullopt, StatAnswer::Gone, std::nullopt, ReadChoice::Gone},
      {true, "e1", StatAnswer::Silent, std::nullopt, ReadChoice::Stored},
      {false, std::nullopt, StatAnswer::Silent, std::nullopt, ReadChoice::Failed},
      {true, "e1", StatAnswer::Folder, std::nullopt, ReadChoice::Folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("stored {} {} answer {} entry {}", c.stored, c.stored_etag.value_or("-"),
                             static_cast<int>(c.answer), c.entry_etag.value_or("-")));
    EXPECT_EQ(sync::choose_read(c.stored, c.stored_etag, c.answer, c.entry_etag), c.choice);
  }
}

TEST(ReadChoiceRule, OnlyANotFoundMeansGone) {
  struct Case {
    const char* what;
    Result<api::DriveNode> stat;
    StatAnswer answer;
  };
  const Case cases[] = {
      {"a file", api::DriveNode{.path = "a", .type = "file"}, StatAnswer::File},
      {"a folder", api::DriveNode{.path = "a", .type = "folder"}, StatAnswer::Folder},
      {"404", std::unexpected(Error(ErrorKind::NotFound, "drive path not found")), StatAnswer::Gone},
      {"404 under a context", std::unexpected(Error(ErrorKind::NotFound, "x").context("resolve")), StatAnswer::Gone},
      {"401", std::unexpected(Error(ErrorKind::AuthExpired, "session expired")), StatAnswer::Silent},
      {"time-out", std::unexpected(Error(ErrorKind::Timeout, "timed out")), StatAnswer::Silent},
      {"a 5xx", std::unexpected(Error(ErrorKind::Json, "API returned invalid JSON (503)")), StatAnswer::Silent},
  };
  for (const Case& c : cases) EXPECT_EQ(sync::stat_answer(c.stat), c.answer) << c.what;
}

// --- Through the engine ---------------------------------------------------------

class ReadBack : public ::testing::Test {
 protected:
  sync::DriveEngine& engine() { return *stack_.engine(); }
  FakeDrive& drive() { return stack_.drive(); }
  cache::CacheStore& cache() { return stack_.cache(); }

  void pin(const std::string& folder) {
    ASSERT_TRUE(cache().pins().pin(folder).has_value());
    auto copied = engine().cache_folder(folder);
    ASSERT_TRUE(copied.has_value()) << copied.error().chain();
  }
  std::string etag_of(const std::string& path) { return drive().node(path).value()["etag"].get<std::string>(); }

  // A read through the engine: its bytes and etag, or its error's kind.
  struct Read {
    std::string bytes{};
    std::optional<std::string> etag{};
    std::optional<ErrorKind> failed{};
  };
  Read read(const std::string& path) {
    auto content = engine().read_file_content(path);
    if (!content) return Read{.failed = content.error().kind()};
    return Read{.bytes = read_file(content->copy.path()), .etag = content->etag};
  }
  // The content stored for the path, with its etag; none when none is.
  struct Stored {
    std::string bytes;
    std::optional<std::string> etag;
    bool operator==(const Stored&) const = default;
  };
  std::optional<Stored> stored(const std::string& path) {
    auto file = cache().folder().locate_content(path);
    EXPECT_TRUE(file.has_value());
    if (!file || !*file) return std::nullopt;
    return Stored{read_file(**file), cache().records().cached_etag(path).value()};
  }
  // Plants stored content for a path, as an earlier pin could have left it.
  void plant(const std::string& path, const std::string& bytes, const std::string& etag) {
    write_file(stack_.root() / "planted", bytes);
    ASSERT_TRUE(cache().records().mark_cached(path, stack_.root() / "planted", etag).has_value());
  }
  // The requests made since the last call: "METHOD endpoint" below the drive.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : stack_.cloud().requests()) {
      const std::string& prefix = drive().drive_prefix();
      out.push_back(r.method + " " + r.path.substr(r.path.find(prefix) + prefix.size()));
    }
    stack_.cloud().clear_requests();
    return out;
  }
  std::string content_request(const std::string& path) {
    return "GET files/" + drive().node(path).value()["entity_id"].get<std::string>() + "/content";
  }
  // Uploads `bytes` to the path as a PUT does: replacing the entry with
  // its etag when there is one.
  Result<api::DriveNode> upload(const std::string& path, const std::string& bytes) {
    const fs::path body = stack_.root() / "body";
    write_file(body, bytes);
    const std::size_t slash = path.rfind('/');
    std::optional<std::string> replace, if_match;
    if (auto existing = drive().node(path)) {
      replace = path;
      if_match = (*existing)["etag"].get<std::string>();
    }
    return engine().upload_file(path.substr(0, slash), body, path.substr(slash + 1), replace, if_match);
  }

  DriveStack stack_{{}, FakeCloud::Scheme::Https};
};

// Online, a pinned file read after a colleague's change there is read as
// the service has it (and stored so), with one stat and one download; a
// current copy costs the stat alone; a file gone there answers as HEAD
// does. When the service gives no answer, and offline, the stored copy is
// read without any further request.
TEST_F(ReadBack, APinnedFileIsReadAsTheServiceHasItNow) {
  drive().add_file("P/same.txt", "same");
  drive().add_file("P/changed.txt", "before");
  drive().add_file("P/gone.txt", "gone");
  pin("P");
  drive().add_file("P/changed.txt", "after");
  drive().add_file("P/late.txt", "late");
  const std::string gone_etag = etag_of("P/gone.txt");
  ASSERT_TRUE(stack_.api().delete_node("P/gone.txt").has_value());
  requests();

  struct Case {
    const char* path;
    std::optional<std::string> bytes;  // none: not found
    std::vector<std::string> requests;
  };
  const Case online[] = {
      {"P/same.txt", "same", {"GET resolve"}},
      {"P/changed.txt", "after", {"GET resolve", content_request("P/changed.txt")}},
      {"P/late.txt", "late", {"GET resolve", content_request("P/late.txt")}},
      {"P/gone.txt", std::nullopt, {"GET resolve"}},
  };
  for (const Case& c : online) {
    SCOPED_TRACE(c.path);
    const Read got = read(c.path);
    EXPECT_EQ(requests(), c.requests);
    if (!c.bytes) {
      EXPECT_EQ(got.failed, ErrorKind::NotFound);
      continue;
    }
    ASSERT_FALSE(got.failed);
    EXPECT_EQ(got.bytes, *c.bytes);
    EXPECT_EQ(got.etag, etag_of(c.path));  // the version of the bytes read
    EXPECT_EQ(stored(c.path), (Stored{*c.bytes, etag_of(c.path)}));
  }
  EXPECT_EQ(stored("P/gone.txt"), (Stored{"gone", gone_etag}));  // the next pass deals with it

  // The service answers nothing: what is stored is read.
  stack_.cloud().on("GET", drive().drive_prefix() + "resolve", Reply{.status = 503, .body = "down"});
  for (const char* path : {"P/changed.txt", "P/gone.txt"}) {
    const Read got = read(path);
    EXPECT_EQ(got.bytes, path == std::string("P/changed.txt") ? "after" : "gone") << path;
    EXPECT_THAT(requests(), ElementsAre("GET resolve")) << path;
  }
  EXPECT_TRUE(engine().is_online());
  engine().mark_offline();
  EXPECT_EQ(read("P/changed.txt").bytes, "after");
  EXPECT_EQ(read("P/nothing.txt").failed, ErrorKind::NotCached);
  EXPECT_THAT(requests(), ::testing::IsEmpty());
}

// An upload is read back as written, online with the stat alone and
// offline, wherever content is kept: a pinned file replaced, a new file in
// a pinned folder (a save by a new name), a file stored outside any pin.
// Elsewhere nothing is stored. The upload itself sends nothing more.
TEST_F(ReadBack, AnUploadIsReadBackAsWritten) {
  drive().add_file("P/doc.txt", "v1");
  drive().add_file("Q/kept.txt", "old");
  drive().add_file("Q/plain.txt", "old");
  pin("P");
  plant("Q/kept.txt", "old", etag_of("Q/kept.txt"));
  requests();

  struct Case {
    const char* path;
    bool kept;  // stored after the upload
  };
  const Case cases[] = {{"P/doc.txt", true}, {"P/new.txt", true}, {"Q/kept.txt", true}, {"Q/plain.txt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string bytes = fmt::format("written to {}", c.path);
    auto uploaded = upload(c.path, bytes);
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().chain();
    EXPECT_THAT(requests(), ElementsAre("POST upload"));
    ASSERT_EQ(drive().content(c.path), bytes);
    EXPECT_EQ(uploaded->etag, etag_of(c.path));
    if (c.kept) {
      EXPECT_EQ(stored(c.path), (Stored{bytes, etag_of(c.path)}));
      const Read online = read(c.path);
      EXPECT_EQ(online.bytes, bytes);
      EXPECT_EQ(online.etag, etag_of(c.path));
      EXPECT_THAT(requests(), ElementsAre("GET resolve"));
    } else {
      EXPECT_EQ(stored(c.path), std::nullopt);
    }
  }
  engine().mark_offline();
  for (const Case& c : cases) {
    const Read offline = read(c.path);
    if (c.kept) {
      EXPECT_EQ(offline.bytes, fmt::format("written to {}", c.path)) << c.path;
    } else {
      EXPECT_EQ(offline.failed, ErrorKind::NotCached) << c.path;
    }
  }
}

// The service has the upload but its bytes cannot be stored (the disk is
// full): the upload stands, and the old stored copy is gone rather than
// read back as current; the next read downloads the new one.
TEST_F(ReadBack, AnUploadThatCannotBeStoredDropsTheOldCopy) {
  drive().add_file("P/doc.txt", "v1");
  pin("P");
  const std::string bytes(2 << 20, 'n');
  write_file(stack_.root() / "body", bytes);
  const Result<api::DriveNode> uploaded = with_file_size_limit(1 << 20, [&] {
    return engine().upload_file("P", stack_.root() / "body", "doc.txt", "P/doc.txt", etag_of("P/doc.txt"));
  });
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().chain();
  EXPECT_TRUE(drive().content("P/doc.txt") == bytes);
  EXPECT_EQ(stored("P/doc.txt"), std::nullopt);
  EXPECT_TRUE(stored_node(cache(), "P/doc.txt").has_value());
  requests();
  EXPECT_TRUE(read("P/doc.txt").bytes == bytes);
  EXPECT_THAT(requests(), ElementsAre("GET resolve", content_request("P/doc.txt")));
}

// A move leaves the destination's stored content equal to what is there
// now: a file moved within a pinned folder (the rename of a save) takes
// its stored content along, whatever it replaces; moved out of the pin, or
// a folder moved over another, the destination keeps nothing stored.
TEST_F(ReadBack, AMoveLeavesTheDestinationsStoredContentAsItIsNow) {
  drive().add_file("P/doc.txt", "doc v1");
  drive().add_file("P/A/x.txt", "x");
  drive().add_file("P/B/y.txt", "y");
  drive().add_file("Q/away.txt", "away");
  pin("P");
  ASSERT_TRUE(upload("P/.sed4Xk2", "doc v2").has_value());
  plant("Q/away.txt", "stale", etag_of("Q/away.txt"));
  requests();

  struct Case {
    const char* from;
    const char* to;
    std::vector<const char*> unstored;  // paths left without stored content
  };
  const Case cases[] = {
      {"P/.sed4Xk2", "P/doc.txt", {"P/.sed4Xk2"}},
      {"P/doc.txt", "P/renamed.txt", {"P/doc.txt"}},
      {"P/renamed.txt", "Q/away.txt", {"P/renamed.txt", "Q/away.txt"}},
      {"P/A", "P/B", {"P/A/x.txt", "P/B/y.txt", "P/B/x.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.from, c.to));
    auto moved = engine().move_path(c.from, c.to);
    ASSERT_TRUE(moved.has_value()) << moved.error().chain();
    EXPECT_THAT(requests(), ElementsAre("PATCH nodes"));
    const bool file = !drive().is_folder(c.to);
    const bool pinned = std::string_view(c.to).starts_with("P/");
    if (file && pinned) {
      EXPECT_EQ(stored(c.to), (Stored{*drive().content(c.to), etag_of(c.to)}));
    }
    for (const char* path : c.unstored) EXPECT_EQ(stored(path), std::nullopt) << path;
    EXPECT_FALSE(stored_node(cache(), c.from).has_value());
    EXPECT_TRUE(stored_node(cache(), c.to).has_value());
  }
  engine().mark_offline();
  EXPECT_EQ(read("P/.sed4Xk2").failed, ErrorKind::NotCached);
  EXPECT_EQ(read("Q/away.txt").failed, ErrorKind::NotCached);
}

}  // namespace
}  // namespace drive_core::testing
