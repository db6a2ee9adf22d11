// Local-only names and the local-only store: the name rules, the store
// layout in the cache's content folder, PUT/GET metadata/DELETE/listing on a
// real folder, and MOVE both to another local-only name and to the cloud
// through the real engine and the fake cloud service.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/content_folder.hpp"
#include "engine_fixture.hpp"
#include "webdav/backend.hpp"
#include "webdav/local_only_names.hpp"
#include "webdav/local_only_requests.hpp"
#include "webdav/local_only_store.hpp"
#include "webdav/multistatus.hpp"

namespace drive_core::testing {
namespace {

namespace fs = std::filesystem;
using webdav::LocalMoveResult;

// Mount prefix for every href and Destination in these tests; a move is accepted only when its
// Destination path starts with it, which is why the "/drive/ffff" case below is refused.
const std::string kPrefix = "/drive/0123456789abcdef0123456789abcdef";
const std::string kJobsKey = "f2113a6d432a2d583909425160a1adb5";  // SHA-256 of "Jobs/2026", first 32 digits
const std::string kRootKey = "e3b0c44298fc1c149afbf4c8996fb924";  // SHA-256 of ""

// Each case checks is_local_only_name on its own, and the table shows the match is on the whole
// name: "~$" and "._" are prefixes that match even alone, desktop.ini and Thumbs.db match in any
// letter case, .DS_Store must match exactly, and a suffix, a trailing space or an empty name does
// not count.
TEST(LocalOnlyName, OfficeAndShellFilesOnly) {
  struct Case {
    std::string name;
    bool local_only;
  };
  const Case cases[] = {
      {"~$Report.docx", true}, {"._photo.jpg", true},  {"Desktop.INI", true}, {"desktop.ini", true},
      {"THUMBS.DB", true},     {".DS_Store", true},    {"~$", true},          {"._", true},
      {".ds_store", false},    {".DS_STORE", false},   {"~x", false},         {"$~a", false},
      {"a~$", false},          {"~", false},           {"", false},           {"desktop.ini.bak", false},
      {"thumbs.db ", false},   {"Report.docx", false},
  };
  // The name goes into the failure message so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(webdav::is_local_only_name(c.name), c.local_only) << c.name;
}

TEST(LocalOnlyName, DroppingLocalOnlyNamesKeepsTheOrder) {
  std::vector<api::DriveNode> nodes;
  for (const char* name : {"b.pdf", "~$b.pdf", "Thumbs.db", "a", "._a", "~$/x"}) {
    api::DriveNode n;
    n.name = name;
    n.path = std::string("Jobs/") + name;
    nodes.push_back(n);
  }
  nodes[5].name = "x";  // only the node's name counts, not its path
  std::vector<std::string> kept;
  // without_local_only_names drops "~$b.pdf", "Thumbs.db" and "._a" and keeps the rest in input
  // order; the sixth node survives because its name was reset to "x" while its path still holds
  // "~$/x".
  for (const auto& n : webdav::without_local_only_names(nodes)) kept.push_back(n.name);
  EXPECT_EQ(kept, (std::vector<std::string>{"b.pdf", "a", "x"}));
}

// The store root is a "local-only" folder under the cache's content folder, each folder path maps
// to a key folder named by folder_key, and a local-only file sits directly in its key folder under
// its plain name.
TEST(LocalOnlyLayout, FolderKeyAndPlainNames) {
  const fs::path root = webdav::local_only_root("/cache/c1/files");
  EXPECT_EQ(root, fs::path("/cache/c1/files/local-only"));
  EXPECT_EQ(webdav::folder_key("Jobs/2026"), kJobsKey);
  EXPECT_EQ(webdav::folder_key(""), kRootKey);
  EXPECT_NE(webdav::folder_key("Jobs/2026/"), kJobsKey);  // no normalisation
  EXPECT_EQ(webdav::local_only_dir(root, "Jobs/2026"), root / kJobsKey);
  // local_only_file returns an optional path; this name is valid, so it is dereferenced directly.
  EXPECT_EQ(*webdav::local_only_file(root, "Jobs/2026", "~$a.docx"), root / kJobsKey / "~$a.docx");

  // Names that are empty, are "." or "..", contain a slash or backslash, or carry a NUL byte must
  // give no path; the NUL case uses the length-5 constructor so the zero byte stays in the string.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("~$a\0b", 5), "/"}) {
    EXPECT_FALSE(webdav::local_only_file(root, "Jobs", bad).has_value()) << bad;
  }
}

// Fixture over the engine fixture: store_ is the local-only root inside the real cache's content
// folder, and body_ is an upload file that every test starts with the text "first".
class LocalOnlyStore : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    store_ = webdav::local_only_root(cache_->folder().content_dir());
    body_ = root_ / "upload.bin";
    write(body_, "first");
  }
  // Binary mode keeps the bytes exactly as given, so reads can be compared with the written text.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // put_local_only's value is true when the file was created and false when an existing one was
  // replaced; on an error the helper fails the test and reports false.
  bool put(std::string_view path, const std::optional<fs::path>& body) {
    auto created = webdav::put_local_only(store_, path, body);
    EXPECT_TRUE(created.has_value()) << path << ": " << (created ? "" : created.error().chain());
    return created.value_or(false);
  }
  // The error_code overload makes a missing folder give an empty set instead of throwing, which
  // the ".partial" check relies on.
  std::set<std::string> names(const fs::path& dir) const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  }
  // Moves go through the engine's own backend, so a move to an ordinary name reaches the fake
  // cloud while a move between local-only names sends nothing.
  Result<LocalMoveResult> move(std::string_view from, std::optional<std::string> destination) {
    return webdav::move_local_only(*webdav::engine_backend(engine_), store_, from, destination, kPrefix);
  }

  fs::path store_;
  fs::path body_;
};

TEST_F(LocalOnlyStore, PutCreatesThenReplacesUnderTheFolderKey) {
  EXPECT_TRUE(put("Jobs/2026/~$Report.docx", body_));  // 201
  // Creating writes the body into the key folder of "Jobs/2026" and leaves the upload file where
  // it was.
  const fs::path file = store_ / kJobsKey / "~$Report.docx";
  EXPECT_EQ(read(file), "first");
  EXPECT_TRUE(fs::exists(body_)) << "the request keeps its upload file";

  write(body_, "second, longer");
  EXPECT_FALSE(put("Jobs/2026/~$Report.docx/", body_));  // 204; a trailing "/" names the same file
  EXPECT_EQ(read(file), "second, longer");
  // After the replace the ".partial" folder under the store root must hold nothing, and the key
  // folder only the target file.
  EXPECT_TRUE(names(store_ / ".partial").empty()) << "no staged copy is left behind";
  EXPECT_EQ(names(store_ / kJobsKey), (std::set<std::string>{"~$Report.docx"}));

  EXPECT_TRUE(put("desktop.ini", std::nullopt));  // no body file: an empty file in the root's folder
  EXPECT_EQ(fs::file_size(store_ / kRootKey / "desktop.ini"), 0u);
  // A put with a body over an existing empty file counts as a replace (false) and takes the new
  // content.
  EXPECT_FALSE(put("desktop.ini", body_));
  EXPECT_EQ(read(store_ / kRootKey / "desktop.ini"), "second, longer");

  // A path whose last segment is ".." and a body file that does not exist both come back as
  // errors, not as true or false.
  EXPECT_FALSE(webdav::put_local_only(store_, "Jobs/..", body_).has_value());
  EXPECT_FALSE(webdav::put_local_only(store_, "Jobs/~$a", root_ / "missing").has_value());
}

TEST_F(LocalOnlyStore, StatListAndDelete) {
  // Before any put, stat finds nothing and listing a key folder that was never made gives an empty
  // vector rather than an error.
  EXPECT_FALSE(webdav::stat_local_only(store_, "Jobs/2026/~$a.docx"));
  EXPECT_TRUE(webdav::list_local_only(store_, "Jobs/2026").empty());  // the folder does not exist

  write(body_, "12345");
  put("Jobs/2026/~$a.docx", body_);
  put("Jobs/2026/._b", std::nullopt);
  const fs::path dir = store_ / kJobsKey;
  // A folder and a symbolic link with local-only names are planted beside the two files to show
  // that stat and listing take regular files only.
  fs::create_directory(dir / "~$folder");
  fs::create_symlink(body_, dir / "~$link");
  // Pins the modification time to a whole second so the text form in stat and in the listing can
  // be compared exactly.
  fs::last_write_time(dir / "~$a.docx", fs::file_time_type::clock::from_sys(
                                            std::chrono::sys_seconds(std::chrono::seconds(1'772'546'709))));

  auto stat = webdav::stat_local_only(store_, "Jobs/2026/~$a.docx");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->path, dir / "~$a.docx");
  EXPECT_EQ(stat->size, 5u);
  EXPECT_EQ(stat->modified, "2026-03-03T14:05:09Z");
  // stat refuses the folder and the link even though their names are local-only.
  EXPECT_FALSE(webdav::stat_local_only(store_, "Jobs/2026/~$folder"));
  EXPECT_FALSE(webdav::stat_local_only(store_, "Jobs/2026/~$link"));

  std::vector<webdav::LocalOnlyEntry> entries = webdav::list_local_only(store_, "Jobs/2026");
  std::set<std::string> listed;
  for (const auto& e : entries) listed.insert(e.name);
  // Only the two regular files are listed; the folder and the link are left out.
  EXPECT_EQ(listed, (std::set<std::string>{"~$a.docx", "._b"}));
  // Directory order is not fixed, so the entry is picked by name before its fields are compared.
  for (const auto& e : entries) {
    if (e.name == "~$a.docx") {
      EXPECT_EQ(e, (webdav::LocalOnlyEntry{"~$a.docx", "2026-03-03T14:05:09Z", 5}));
    }
  }

  // The listing order is unknown, so the expected href depends on which entry came first; "$" is
  // percent-encoded as "%24" while "._b" needs no escaping.
  const std::string xml = webdav::local_only_entries("Jobs/2026", {entries.front()}, kPrefix);
  EXPECT_NE(xml.find("<D:href>" + kPrefix + "/Jobs/2026/" + (entries.front().name == "._b" ? "._b" : "~%24a.docx")),
            std::string::npos)
      << xml;
  // Local-only entries carry no etag element.
  EXPECT_EQ(xml.find("getetag"), std::string::npos);
  // For the root folder path "" the href is the prefix, one "/" and the escaped name, with no
  // doubled slash.
  EXPECT_NE(webdav::local_only_entries("", {{"~$r", "2026-03-03T14:05:09Z", 1}}, kPrefix)
                .find("<D:href>" + kPrefix + "/~%24r</D:href>"),
            std::string::npos);

  // Deleting a name that was never written and a ".." path must not throw, and the key folder
  // itself survives its last file being deleted.
  webdav::delete_local_only(store_, "Jobs/2026/~$a.docx");
  webdav::delete_local_only(store_, "Jobs/2026/~$never-written");  // nothing there: no failure
  webdav::delete_local_only(store_, "Jobs/2026/..");
  EXPECT_FALSE(webdav::stat_local_only(store_, "Jobs/2026/~$a.docx"));
  EXPECT_TRUE(fs::exists(dir)) << "emptied key folders stay";
}

// Every refused move must leave the source file in place and send no request to the cloud; the
// checks after the loop prove no work was done.
TEST_F(LocalOnlyStore, MoveRefusalsComeBeforeAnyWork) {
  put("Jobs/~$a.docx", body_);
  struct Case {
    std::string name;
    std::string from;
    std::optional<std::string> destination;
    LocalMoveResult::Kind kind;
  };
  // Missing Destination, a Destination under another prefix, one naming the drive root, one with
  // ".." segments, and a source never written, which is the only NotFound.
  const Case cases[] = {
      {"no Destination", "Jobs/~$a.docx", std::nullopt, LocalMoveResult::Kind::BadRequest},
      {"another mount's prefix", "Jobs/~$a.docx", "/drive/ffff/Jobs/a.docx", LocalMoveResult::Kind::BadRequest},
      {"the drive's root", "Jobs/~$a.docx", "http://127.0.0.1:17817" + kPrefix + "/",
       LocalMoveResult::Kind::BadRequest},
      {"dot segments", "Jobs/~$a.docx", kPrefix + "/Jobs/../~$b", LocalMoveResult::Kind::BadRequest},
      {"no local file", "Jobs/~$missing.docx", kPrefix + "/Jobs/~$b.docx", LocalMoveResult::Kind::NotFound},
  };
  for (const Case& c : cases) {
    auto r = move(c.from, c.destination);
    // A refusal is a normal result with a kind, not an error Result.
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->kind, c.kind) << c.name;
  }
  EXPECT_TRUE(webdav::stat_local_only(store_, "Jobs/~$a.docx"));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(LocalOnlyStore, MoveToALocalOnlyNameStaysLocalEvenOffline) {
  put("Jobs/~$a.docx", body_);
  // With the cloud unreachable, a move between two local-only names must still succeed and send no
  // cloud request.
  go_offline();
  // The Destination may be a full URL as long as its path starts with the mount prefix; the target
  // lands in the key folder of "Jobs/2026", not that of "Jobs".
  auto r = move("Jobs/~$a.docx", "http://127.0.0.1:17817" + kPrefix + "/Jobs/2026/~$b.docx");
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(r->kind, LocalMoveResult::Kind::Moved);
  EXPECT_EQ(r->status(), (webdav::StatusLine{201, "Created"}));
  EXPECT_FALSE(webdav::stat_local_only(store_, "Jobs/~$a.docx"));
  EXPECT_EQ(read(store_ / kJobsKey / "~$b.docx"), "first");
  EXPECT_TRUE(cloud_.requests().empty());

  // Offline, a move to an ordinary name is refused and the file stays.
  auto refused = move("Jobs/2026/~$b.docx", kPrefix + "/Jobs/2026/b.docx");
  ASSERT_TRUE(refused.has_value());
  // Offline is its own kind and maps to 503.
  EXPECT_EQ(refused->kind, LocalMoveResult::Kind::Offline);
  EXPECT_EQ(refused->status(), (webdav::StatusLine{503, "Service Unavailable"}));
  EXPECT_TRUE(webdav::stat_local_only(store_, "Jobs/2026/~$b.docx"));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(LocalOnlyStore, MoveToAnOrdinaryNameUploadsOverTheExistingNode) {
  struct Case {
    std::string name;
    // The fake cloud's reply to the look-up of the destination path.
    Reply resolve;
    std::vector<std::pair<std::string, std::string>> extra_parts;  // after path, name, file
  };
  // With an etag the upload names the node to replace and adds if_match; without one it adds only
  // replace_path; after a 404 or a failed look-up it carries only the three base parts.
  const Case cases[] = {
      {"existing node with an etag",
       Reply{.body = FakeCloud::envelope(node("Jobs/a.docx", "file", {{"etag", "e7"}}))},
       {{"replace_path", "Jobs/a.docx"}, {"if_match", "e7"}}},
      {"existing node without an etag",
       Reply{.body = FakeCloud::envelope(node("Jobs/a.docx"))},
       {{"replace_path", "Jobs/a.docx"}}},
      {"no node there", Reply{.status = 404, .body = ""}, {}},
      {"look-up failure counts as no node", Reply{.status = 502, .body = "bad gateway"}, {}},
  };
  for (const Case& c : cases) {
    // Each case starts with a fresh request log and a new local file, because the previous case's
    // move removed it.
    cloud_.clear_requests();
    put("Jobs/~$a.docx", body_);
    cloud_.on("GET", kDrive + "resolve", c.resolve);
    cloud_.on("POST", kDrive + "upload", Reply{.body = FakeCloud::envelope(node("Jobs/a.docx"))});

    auto r = move("Jobs/~$a.docx", "http://127.0.0.1:17817" + kPrefix + "/Jobs/a.docx");
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->kind, LocalMoveResult::Kind::Moved) << c.name;
    EXPECT_FALSE(webdav::stat_local_only(store_, "Jobs/~$a.docx")) << c.name << ": the local file goes";

    auto requests = cloud_.requests();
    // Exactly two requests: the resolve GET with the destination as its "path" query, then the
    // multipart upload POST.
    ASSERT_EQ(requests.size(), 2u) << c.name;
    EXPECT_EQ(requests[0].query_value("path"), "Jobs/a.docx") << c.name;
    const auto& parts = requests[1].parts;
    // The parts are folder, file name and content in that order, then the case's extra parts; the
    // content is the local file's bytes.
    ASSERT_EQ(parts.size(), 3 + c.extra_parts.size()) << c.name;
    EXPECT_EQ(parts[0].content, "Jobs") << c.name;
    EXPECT_EQ(parts[1].content, "a.docx") << c.name;
    EXPECT_EQ(parts[2].content, "first") << c.name;
    for (std::size_t i = 0; i < c.extra_parts.size(); ++i) {
      EXPECT_EQ(parts[3 + i].name, c.extra_parts[i].first) << c.name;
      EXPECT_EQ(parts[3 + i].content, c.extra_parts[i].second) << c.name;
    }
  }
}

// A failed upload reports UploadFailed with the cloud's status and message and keeps the local
// file.
TEST_F(LocalOnlyStore, FailedUploadKeepsTheLocalFile) {
  put("~$a.docx", body_);
  cloud_.on("GET", kDrive + "resolve", Reply{.status = 404, .body = ""});
  cloud_.on("POST", kDrive + "upload", Reply{.status = 409, .body = FakeCloud::failure("name already taken")});
  // Destination given as a bare path rather than a URL, for a file in the root's key folder.
  auto r = move("~$a.docx", kPrefix + "/a.docx");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, LocalMoveResult::Kind::UploadFailed);
  EXPECT_EQ(r->status(), (webdav::StatusLine{409, "Conflict"}));
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->message(), "name already taken");
  EXPECT_TRUE(webdav::stat_local_only(store_, "~$a.docx"));
}

}  // namespace
}  // namespace drive_core::testing
