// Edits of files in a pinned folder, made through the WebDAV server as a
// FUSE client makes them (sed -i: a new temporary name written, then moved
// over the file; an office save: a temporary file moved over the document,
// the document moved aside first or not), read back after every step as
// they were written: online and then offline. The real server over the
// real engine and cache, the fake cloud drive over HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/pin_table.hpp"
#include "drive_stack.hpp"
#include "webdav/backend.hpp"
#include "webdav_fixture.hpp"

namespace drive_core::testing {
namespace {

using ::testing::ElementsAre;

class PinnedEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_.drive().add_file("Jobs/notes.txt", "a: 1\nb: 2\n");
    stack_.drive().add_file("Jobs/quote.docx", "quote version 1");
    ASSERT_TRUE(stack_.cache().pins().pin("Jobs").has_value());
    auto copied = stack_.engine()->cache_folder("Jobs");
    ASSERT_TRUE(copied.has_value()) << copied.error().chain();
    stack_.cloud().clear_requests();
  }

  RawAnswer request(std::string_view method, std::string_view path, std::string_view headers = "",
                    std::string_view body = "") {
    std::string text =
        fmt::format("{} {}/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}", method, server_.prefix(), path, headers);
    if (method == "PUT") text += fmt::format("Content-Length: {}\r\n", body.size());
    text += "\r\n";
    text += body;
    return exchange(server_.port(), text);
  }
  std::string destination(std::string_view path) const {
    return fmt::format("Destination: {}\r\nOverwrite: T\r\n", server_.url(path));
  }
  std::optional<std::string> service(const std::string& path) { return stack_.drive().content(path); }
  std::string etag_of(const std::string& path) {
    return "\"" + stack_.drive().node(path).value()["etag"].get<std::string>() + "\"";
  }
  // The requests made to the service since the last call: "METHOD endpoint".
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : stack_.cloud().requests()) {
      const std::string& prefix = stack_.drive().drive_prefix();
      std::string endpoint = r.path.substr(r.path.find(prefix) + prefix.size());
      if (endpoint.starts_with("files/")) endpoint = "files/{id}/content";
      out.push_back(r.method + " " + endpoint);
    }
    stack_.cloud().clear_requests();
    return out;
  }
  // A GET answers the service's bytes with the service's etag, and a HEAD
  // the same length: a client never mixes two versions.
  void expect_read_as(const std::string& path, const std::string& bytes) {
    RawAnswer got = request("GET", path);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, bytes);
    EXPECT_EQ(got.header("ETag"), etag_of(path));
    EXPECT_EQ(request("HEAD", path).header("Content-Length"), std::to_string(bytes.size()));
  }

  DriveStack stack_{{}, FakeCloud::Scheme::Https};
  WebdavServer server_{webdav::engine_backend(stack_.engine())};
};

// `sed -i s/1/one/ notes.txt; sed -i s/2/two/ notes.txt` through the FUSE
// folder: each edit reads the file, writes the edited text to a new name
// in the same folder and moves it over the file. The second edit reads
// what the first wrote, so the service ends with both.
TEST_F(PinnedEdits, TwoEditsInPlaceKeepBoth) {
  const auto sed = [this](const std::string& temp, const std::string& from, const std::string& to) {
    SCOPED_TRACE("s/" + from + "/" + to + "/");
    RawAnswer read = request("GET", "Jobs/notes.txt");
    ASSERT_EQ(read.status, 200);
    std::string edited = read.body;
    edited.replace(edited.find(from), from.size(), to);
    const std::string before = *service("Jobs/notes.txt");

    EXPECT_EQ(request("PUT", "Jobs/" + temp, "", edited).status, 201);
    EXPECT_EQ(service("Jobs/" + temp), edited);
    EXPECT_EQ(service("Jobs/notes.txt"), before);
    expect_read_as("Jobs/notes.txt", before);

    EXPECT_EQ(request("MOVE", "Jobs/" + temp, destination("Jobs/notes.txt")).status, 201);
    EXPECT_EQ(service("Jobs/notes.txt"), edited);
    EXPECT_FALSE(stack_.drive().exists("Jobs/" + temp));
    EXPECT_EQ(request("GET", "Jobs/" + temp).status, 404);
    requests();
    expect_read_as("Jobs/notes.txt", edited);
    // The edit is stored: a read asks only whether it is still current.
    EXPECT_THAT(requests(), ElementsAre("GET resolve", "GET resolve"));
  };
  sed("sedK2v9Qa", "1", "one");
  sed("sedW7c1Lp", "2", "two");
  EXPECT_EQ(service("Jobs/notes.txt"), "a: one\nb: two\n");

  stack_.engine()->mark_offline();
  RawAnswer offline = request("GET", "Jobs/notes.txt");
  EXPECT_EQ(offline.status, 200);
  EXPECT_EQ(offline.body, "a: one\nb: two\n");
  EXPECT_EQ(offline.header("ETag"), etag_of("Jobs/notes.txt"));
  EXPECT_EQ(request("GET", "Jobs/sedW7c1Lp").status, 404);
  EXPECT_THAT(requests(), ::testing::IsEmpty());
}

// An office save: the new version written to a temporary file (a cloud
// name, or a local-only one that reaches the service as an upload when it
// is moved), the document moved aside or not, the temporary file moved
// over the document, what was set aside deleted. Each save reopens as the
// version it wrote, online after every step and offline at the end.
TEST_F(PinnedEdits, AnOfficeSaveReopensAsTheNewVersion) {
  struct Save {
    const char* what;
    std::string temp;
    std::optional<std::string> aside;
  };
  const Save saves[] = {
      {"document moved aside", "~WRL0001.tmp", "~WRL0002.tmp"},
      {"temporary file moved straight over", "~WRL0003.tmp", std::nullopt},
      {"local-only temporary file", "~$quote.tmp", std::nullopt},
      {"local-only temporary file, document moved aside", "~$quote2.tmp", "~WRL0004.tmp"},
  };
  const std::string doc = "Jobs/quote.docx";
  int version = 1;
  for (const Save& save : saves) {
    SCOPED_TRACE(save.what);
    const std::string old_bytes = fmt::format("quote version {}", version);
    const std::string new_bytes = fmt::format("quote version {}", ++version);
    const std::string temp = "Jobs/" + save.temp;
    const bool local = save.temp.starts_with("~$");

    EXPECT_EQ(request("PUT", temp, "", new_bytes).status, 201);
    EXPECT_EQ(service(temp), local ? std::nullopt : std::optional(new_bytes));
    expect_read_as(doc, old_bytes);
    if (save.aside) {
      const std::string aside = "Jobs/" + *save.aside;
      EXPECT_EQ(request("MOVE", doc, destination(aside)).status, 201);
      EXPECT_EQ(service(aside), old_bytes);
      EXPECT_FALSE(stack_.drive().exists(doc));
      EXPECT_EQ(request("GET", doc).status, 404);
      expect_read_as(aside, old_bytes);
    }
    EXPECT_EQ(request("MOVE", temp, destination(doc)).status, 201);
    EXPECT_EQ(service(doc), new_bytes);
    EXPECT_FALSE(stack_.drive().exists(temp));
    expect_read_as(doc, new_bytes);
    if (save.aside) {
      EXPECT_EQ(request("DELETE", "Jobs/" + *save.aside).status, 204);
      EXPECT_FALSE(stack_.drive().exists("Jobs/" + *save.aside));
      expect_read_as(doc, new_bytes);
    }
  }

  requests();
  stack_.engine()->mark_offline();
  RawAnswer offline = request("GET", doc);
  EXPECT_EQ(offline.status, 200);
  EXPECT_EQ(offline.body, fmt::format("quote version {}", version));
  for (const Save& save : saves) EXPECT_EQ(request("GET", "Jobs/" + save.temp).status, 404) << save.temp;
  EXPECT_THAT(requests(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace drive_core::testing
