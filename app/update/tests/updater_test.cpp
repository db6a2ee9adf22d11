// The two update commands end to end: a loopback HTTPS server serving the
// manifest and the package, keys made here, a temporary install folder and
// a recording launcher.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_cloud.hpp"
#include "fs_util.hpp"
#include "release_fixture.hpp"
#include "test_files.hpp"
#include "update/commands.hpp"
#include "watchdog.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using drive_core::testing::FakeCloud;
using drive_core::testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempFolder;
using testing::TestKey;
using json = nlohmann::ordered_json;

constexpr std::string_view kManifestPath = "/releases/latest.json";
// package_requests counts any request path ending in .tar.gz, so requests to this path and to a
// redirect target are both counted.
constexpr std::string_view kPackagePath = "/releases/corvane-drive-1.0.22-linux-x86_64.tar.gz";

struct Event {
  std::string name;
  // The payload is kept as dumped JSON text, so tests compare exact strings such as "null".
  std::string payload;  // as the page receives it
};

class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    // temp_folder_empty checks this folder, so it has to exist even when nothing is ever
    // downloaded.
    fs::create_directories(folder.path() / "tmp");
    testing::write_tree(app_folder(), testing::program_files("1.0.21"));
    // The installed 1.0.21 tree is recorded here, so failure tests can show that the install
    // folder did not change.
    installed_before = testing::snapshot(app_folder());
  }

  fs::path app_folder() const { return folder.path() / "corvane"; }

  // Builds fresh settings on each call, so a test case can change its own copy without affecting
  // later cases.
  UpdaterSettings settings() {
    UpdaterSettings s;
    s.manifest_url = cloud.base_url() + std::string(kManifestPath);
    s.public_key = key.setting();
    s.running_version = "1.0.21";
    s.platform = "linux-x86_64";
    // Trusts the fake cloud's certificate; without it the HTTPS requests fail, as the "untrusted
    // certificate" case shows.
    s.http.ca_file = cloud.ca_file();
    s.temp_dir = folder.path() / "tmp";
    s.install = InstallTarget{app_folder(), "corvane-drive"};
    s.arguments = {"/opt/corvane/corvane-drive", "--minimized", "two words"};
    // Records the restart instead of running it and reports success, so the test process is never
    // replaced.
    s.restart = [this](const RestartRequest& request) -> drive_core::Result<void> {
      restarts.push_back(request);
      return {};
    };
    return s;
  }

  EmitFn emitter() {
    // Every emission is recorded in order, which lets the tests check that progress events come
    // before the final "update-downloaded".
    return [this](std::string_view name, const json& payload) {
      events.push_back({std::string(name), payload.dump()});
    };
  }

  static std::string manifest(std::string_view version, std::optional<std::string> notes, const std::string& url,
                              const std::string& signature_file) {
    json m;
    m["version"] = version;
    if (notes) m["notes"] = *notes;
    m["pub_date"] = "2026-12-01T10:00:00Z";
    // A second platform with a placeholder entry shows that the updater picks its own platform,
    // "linux-x86_64", from the map.
    m["platforms"]["windows-x86_64"] = {{"url", "https://example.test/setup.exe"}, {"signature", "x"}};
    // The manifest carries the whole signature file base64-encoded, not just the signature line.
    m["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", testing::base64(signature_file)}};
    return m.dump();
  }

  // Serves a release whose package is `package`, signed by `signature_file`
  // (default: the test key over the package).
  void publish(std::string_view version, std::string package, std::optional<std::string> notes = std::nullopt,
               std::optional<std::string> signature_file = std::nullopt, Reply package_reply = {}) {
    // By default the package is signed with the fixture key using the prehashed algorithm that
    // sign defaults to.
    const std::string signature = signature_file ? *signature_file : testing::sign(key, package);
    cloud.on("GET", std::string(kManifestPath), Reply{.body = manifest(version, notes, package_url(), signature)});
    // Only the body and content type are set here, so the caller's pacing, status, chunking or
    // cut-off settings stay on the package reply.
    package_reply.body = std::move(package);
    package_reply.content_type = "application/gzip";
    cloud.on("GET", std::string(kPackagePath), package_reply);
  }

  std::string package_url() const { return cloud.base_url() + std::string(kPackagePath); }

  std::size_t package_requests() const {
    std::size_t n = 0;
    // The bool from ends_with adds 0 or 1 to the count.
    for (const auto& r : cloud.requests()) n += r.path.ends_with(".tar.gz");
    return n;
  }

  bool temp_folder_empty() const { return fs::is_empty(folder.path() / "tmp"); }

  // Progress events are cumulative, end at `size`, and all carry `total`.
  void expect_progress_to(std::uint64_t size, const json& total) {
    // Each progress payload must hold exactly "downloaded" and "total", with "downloaded" first
    // and strictly rising; after the loop the last value must equal the package size.
    std::uint64_t last = 0;
    std::size_t progress = 0;
    for (const Event& e : events) {
      if (e.name != "update-progress") continue;
      ++progress;
      const json payload = json::parse(e.payload);
      ASSERT_EQ(payload.size(), 2u) << e.payload;
      EXPECT_EQ(payload.begin().key(), "downloaded") << e.payload;
      EXPECT_GT(payload["downloaded"].get<std::uint64_t>(), last) << e.payload;
      last = payload["downloaded"].get<std::uint64_t>();
      EXPECT_EQ(payload["total"], total) << e.payload;
    }
    EXPECT_GT(progress, 0u);
    EXPECT_EQ(last, size);
  }

  // Members are built in this order and destroyed in reverse, so the temp folder is removed while
  // the server still exists.
  FakeCloud cloud{FakeCloud::Scheme::Https};
  TempFolder folder;
  TestKey key = TestKey::generate();
  std::vector<RestartRequest> restarts;
  std::vector<Event> events;
  std::map<std::string, std::string> installed_before;
};

TEST_F(Updates, NoNewerReleaseIsNoUpdate) {
  // An equal version, the same version with build metadata, a prerelease of it, and an older
  // version: none of them counts as newer.
  for (const char* version : {"1.0.21", "1.0.21+rebuild", "1.0.21-rc.2", "1.0.20"}) {
    publish(version, testing::tar_gz(testing::program_files(version)), "Old notes");
    auto info = check_for_update(settings());
    ASSERT_TRUE(info) << info.error().message();
    // When no update is available, latest_version reports the running version, even when the
    // manifest names 1.0.20.
    EXPECT_EQ(info->dump(),
              R"({"current_version":"1.0.21","latest_version":"1.0.21","update_available":false,"release_notes":null})")
        << version;
    auto install = install_update(settings(), emitter());
    ASSERT_FALSE(install) << version;
    EXPECT_EQ(install.error().message(), "Corvane Drive is already up to date.");
  }
  EXPECT_TRUE(events.empty());
  // Neither the check nor the refused install fetches the package; only the manifest is requested.
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_EQ(testing::snapshot(app_folder()), installed_before);
  for (const auto& request : cloud.requests()) EXPECT_EQ(request.header("User-Agent"), "Corvane-Drive/1.0");
}

TEST_F(Updates, ANewerReleaseIsOfferedWithItsNotes) {
  const std::string package = testing::tar_gz(testing::program_files("1.0.22"));
  publish("1.0.22", package);
  auto info = check_for_update(settings());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->dump(),
            R"({"current_version":"1.0.21","latest_version":"1.0.22","update_available":true,"release_notes":null})");

  // A prerelease of a higher version is offered, and its notes keep their newline and quote,
  // escaped in the JSON answer.
  publish("1.1.0-rc.1", package, "Line one\nLine \"two\"");
  info = check_for_update(settings());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->dump(), R"({"current_version":"1.0.21","latest_version":"1.1.0-rc.1","update_available":true,)"
                          R"("release_notes":"Line one\nLine \"two\""})");
  EXPECT_EQ(package_requests(), 0u) << "a check never downloads";
}

TEST_F(Updates, UnusableSettingsMakeTheUpdaterUnavailable) {
  struct Case {
    std::string name;
    std::function<void(UpdaterSettings&)> change;
    std::string error;
  } cases[] = {
      {"http manifest", [](UpdaterSettings& s) { s.manifest_url = "http://127.0.0.1:1/latest.json"; },
       "Updater unavailable: the release manifest address \"http://127.0.0.1:1/latest.json\" is not an https URL"},
      {"no manifest", [](UpdaterSettings& s) { s.manifest_url.clear(); },
       "Updater unavailable: the release manifest address \"\" is not an https URL"},
      {"bad key", [](UpdaterSettings& s) { s.public_key = "RWSR9mIekQzGI4"; },
       "Updater unavailable: invalid update public key: "},
      {"bad running version", [](UpdaterSettings& s) { s.running_version = "1.0"; },
       "Updater unavailable: the running version: invalid version \"1.0\""},
  };
  // A valid release is published, so any failure below can only come from the changed setting.
  publish("1.0.22", testing::tar_gz(testing::program_files("1.0.22")));
  for (const Case& c : cases) {
    UpdaterSettings s = settings();
    c.change(s);
    auto check = check_for_update(s);
    ASSERT_FALSE(check) << c.name;
    EXPECT_THAT(check.error().message(), StartsWith(c.error)) << c.name;
    auto install = install_update(s, emitter());
    ASSERT_FALSE(install) << c.name;
    // Install refuses with exactly the check's message.
    EXPECT_EQ(install.error().message(), check.error().message()) << c.name;
  }
  // Bad settings are rejected before any request is sent.
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(events.empty());
}

// Port 1 on loopback refuses connections; removing ca_file makes the fake server's certificate
// untrusted; the "too large" body is 2 << 20 = 2097152 bytes, above the 1048576-byte limit.
TEST_F(Updates, AManifestThatCannotBeFetchedOrReadFailsTheCheck) {
  struct Case {
    std::string name;
    std::function<void(UpdaterSettings&)> change;
    Reply reply;
    std::string error;
  } cases[] = {
      {"unreachable",
       [](UpdaterSettings& s) { s.manifest_url = "https://127.0.0.1:1/latest.json"; },
       {},
       "Could not check for updates: error sending request: "},
      {"untrusted certificate",
       [](UpdaterSettings& s) { s.http.ca_file.reset(); },
       {},
       "Could not check for updates: error sending request: "},
      {"not found", nullptr, Reply{.status = 404, .body = "no such release"},
       "Could not check for updates: the release manifest answered HTTP 404"},
      {"not JSON", nullptr, Reply{.body = "<html>maintenance</html>", .content_type = "text/html"},
       "Could not check for updates: invalid release manifest: "},
      {"no version", nullptr, Reply{.body = R"({"platforms":{}})"},
       "Could not check for updates: invalid release manifest: missing field `version` at line 1 column 17"},
      {"no package for this platform", nullptr,
       Reply{.body = R"({"version":"1.0.22","platforms":{"windows-x86_64":{"url":"https://h/p","signature":"s"}}})"},
       "Could not check for updates: invalid release manifest: no package for the platform \"linux-x86_64\""},
      {"too large", nullptr, Reply{.body = std::string(2 << 20, ' ')},
       "Could not check for updates: the release manifest is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    UpdaterSettings s = settings();
    if (c.change) c.change(s);
    cloud.on("GET", std::string(kManifestPath), c.reply);
    auto check = check_for_update(s);
    ASSERT_FALSE(check) << c.name;
    EXPECT_THAT(check.error().message(), StartsWith(c.error)) << c.name;
    auto install = install_update(s, emitter());
    ASSERT_FALSE(install) << c.name;
    // Install fails at the same manifest step, so no progress event is sent and no package is
    // requested.
    EXPECT_THAT(install.error().message(), StartsWith(c.error)) << c.name;
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(package_requests(), 0u);
}

TEST_F(Updates, InstallsAndRestartsWithTheSameArguments) {
  const std::string package = testing::tar_gz(testing::program_files("1.0.22"));
  // The 1 ms pause every 200 bytes spreads the body over many reads, which produces several
  // progress events.
  publish("1.0.22", package, "Faster listings", std::nullopt,
          Reply{.pace = std::chrono::milliseconds(1), .pace_bytes = 200});
  auto answer = install_update(settings(), emitter());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->is_null());

  // With a Content-Length, every progress event carries the package size as its total.
  expect_progress_to(package.size(), json(package.size()));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "update-downloaded");
  EXPECT_EQ(events.back().payload, "null");
  // "update-downloaded" is sent exactly once and last, with a null payload.
  EXPECT_EQ(std::ranges::count(events, std::string("update-downloaded"), &Event::name), 1);

  TempFolder scratch;
  // The expected result is a fresh 1.0.22 tree written elsewhere, so the compare also checks modes
  // and that no 1.0.21 file remains.
  testing::write_tree(scratch.path(), testing::program_files("1.0.22"));
  EXPECT_EQ(testing::snapshot(app_folder()), testing::snapshot(scratch.path()));
  ASSERT_EQ(restarts.size(), 1u);
  // The restart runs the program now installed in the app folder, but passes the original
  // arguments unchanged, including the original argv[0].
  EXPECT_EQ(restarts[0].program, app_folder() / "corvane-drive");
  EXPECT_THAT(restarts[0].arguments, ElementsAre("/opt/corvane/corvane-drive", "--minimized", "two words"));
  EXPECT_TRUE(temp_folder_empty()) << "the download is removed";
}

// A download a killed process left behind is ours: the next download sweeps
// it, but never one another process still holds, nor a file of another name.
TEST_F(Updates, TheNextDownloadSweepsALeftOverDownload) {
  const fs::path tmp = folder.path() / "tmp";
  fs::create_directories(tmp);
  // Only names made of the prefix plus 32 characters look like downloads: `left` fits that pattern
  // and `other` does not.
  const fs::path left = tmp / ("corvane-drive-update-" + std::string(32, 'a'));
  const fs::path other = tmp / "corvane-drive-update-notes.txt";
  drive_core::testing::write_file(left, "half a package");
  drive_core::testing::write_file(other, "not ours");
  // This file is held open through OwnedTempFile, standing for a download another process still
  // has in use.
  auto held = drive_core::fs_util::OwnedTempFile::create(tmp / ("corvane-drive-update-" + std::string(32, 'b')));
  ASSERT_TRUE(held);

  const std::string package = testing::tar_gz(testing::program_files("1.0.22"));
  publish("1.0.22", package, "Faster listings", std::nullopt, Reply{});
  auto answer = install_update(settings(), emitter());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(held->path())) << "a download in use stays";
}

TEST_F(Updates, ProgressWithoutContentLengthHasNoTotal) {
  const std::string package = testing::tar_gz(testing::program_files("1.0.22"));
  // A chunked reply sends no Content-Length, so every progress event has a null total; 100-byte
  // pacing gives more than three events.
  publish("1.0.22", package, std::nullopt, std::nullopt, Reply{.pace_bytes = 100, .chunked = true});
  auto answer = install_update(settings(), emitter());
  ASSERT_TRUE(answer) << answer.error().message();
  expect_progress_to(package.size(), json(nullptr));
  EXPECT_GT(events.size(), 3u) << "one event per received piece";
  EXPECT_EQ(restarts.size(), 1u);
}

TEST_F(Updates, ABadSignatureInstallsNothing) {
  const std::string package = testing::tar_gz(testing::program_files("1.0.22"));
  std::string tampered = package;
  // Flipping bit 0x20 of the middle byte changes the package while the signature still covers the
  // original bytes.
  tampered[tampered.size() / 2] ^= 0x20;
  const TestKey other = TestKey::generate();
  std::string altered_comment = testing::sign(key, package);
  // Inserting a digit after "timestamp:" changes the trusted comment while leaving the global
  // signature as it was, so only the global signature check can catch it.
  altered_comment.replace(altered_comment.find("timestamp:"), 10, "timestamp:9");

  struct Case {
    std::string name;
    std::string served;
    std::string signature_file;
    std::string error;
  } cases[] = {
      {"tampered package", tampered, testing::sign(key, package),
       "Could not install the update: the package does not match its signature"},
      {"another key", package, testing::sign(other, package),
       "Could not install the update: the package was signed with key " + key_id_text(other.key_id) +
           ", not with the update key " + key_id_text(key.key_id)},
      {"trusted comment altered", package, altered_comment,
       "Could not install the update: the signature's trusted comment does not match its global signature"},
  };
  for (const Case& c : cases) {
    events.clear();
    publish("1.0.22", c.served, std::nullopt, c.signature_file);
    auto answer = install_update(settings(), emitter());
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().message(), c.error) << c.name;
    // The page saw the download end before the check refused it.
    expect_progress_to(c.served.size(), json(c.served.size()));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "update-downloaded") << c.name;
    EXPECT_EQ(testing::snapshot(app_folder()), installed_before) << c.name;
    // The rejected download is deleted as well.
    EXPECT_TRUE(temp_folder_empty()) << c.name;
  }
  EXPECT_TRUE(restarts.empty());
}

TEST_F(Updates, AFailedDownloadEndsWithoutTheDownloadedEvent) {
  // 50,000 zero bytes are appended so that a cut after 20,000 bytes falls inside the body.
  const std::string package = testing::tar_gz(testing::program_files("1.0.22")) + std::string(50'000, '\0');
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
    bool some_progress;
  } cases[] = {
      {"server error", Reply{.status = 500}, "Could not install the update: the package download answered HTTP 500",
       false},
      {"cut off", Reply{.cut_after = 20'000}, "Could not install the update: error sending request: ", true},
  };
  for (const Case& c : cases) {
    events.clear();
    publish("1.0.22", package, std::nullopt, std::nullopt, c.reply);
    auto answer = install_update(settings(), emitter());
    ASSERT_FALSE(answer) << c.name;
    EXPECT_THAT(answer.error().message(), StartsWith(c.error)) << c.name;
    EXPECT_EQ(std::ranges::count(events, std::string("update-downloaded"), &Event::name), 0) << c.name;
    // An HTTP 500 fails before any body byte arrives, so no events are sent; the cut-off reply
    // sends some progress first.
    EXPECT_EQ(!events.empty(), c.some_progress) << c.name;
    EXPECT_EQ(testing::snapshot(app_folder()), installed_before) << c.name;
    EXPECT_TRUE(temp_folder_empty()) << c.name;
  }
  EXPECT_TRUE(restarts.empty());
}

// A package download never holds more than its bound: a reply that
// announces more is refused before a byte is written, one that goes on past
// it (here without end) is cut there; nothing is installed and nothing
// stays. A package of exactly the bound installs.
TEST_F(Updates, APackagePastItsBoundInstallsNothing) {
  const std::string package = testing::tar_gz(testing::program_files("1.0.22"));
  UpdaterSettings bounded = settings();
  // A bound one byte below the package size: every reply below is over it.
  bounded.max_package_bytes = package.size() - 1;
  struct Case {
    std::string name;
    Reply reply;
    bool nothing_written;  // refused on its announced length
  } cases[] = {
      {"announced", Reply{.stall_after = 0}, true},
      {"without end", Reply{.pace_bytes = 4096, .chunked = true, .endless = true}, false},
  };
  for (const Case& c : cases) {
    events.clear();
    publish("1.0.22", package, std::nullopt, std::nullopt, c.reply);
    // Lets the reply end should the download not stop by itself.
    drive_core::testing::Watchdog watchdog(std::chrono::seconds(3), [this] { cloud.release_stalled(); });
    auto answer = install_update(bounded, emitter());
    // Released again after the call, so no stalled reply outlives this case.
    cloud.release_stalled();
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().message(),
              fmt::format("Could not install the update: the package is larger than {} bytes", package.size() - 1))
        << c.name;
    EXPECT_EQ(std::ranges::count(events, std::string("update-downloaded"), &Event::name), 0) << c.name;
    if (c.nothing_written) {
      EXPECT_TRUE(events.empty()) << c.name;
    }
    EXPECT_EQ(testing::snapshot(app_folder()), installed_before) << c.name;
    EXPECT_TRUE(temp_folder_empty()) << c.name;
  }
  EXPECT_TRUE(restarts.empty());

  publish("1.0.22", package, std::nullopt, std::nullopt, Reply{.pace_bytes = 4096, .chunked = true});
  // The bound is inclusive: a package of exactly max_package_bytes installs.
  bounded.max_package_bytes = package.size();
  auto answer = install_update(bounded, emitter());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(restarts.size(), 1u);
}

TEST_F(Updates, AFailedInstallKeepsTheOldFilesAndDoesNotRestart) {
  auto files = testing::program_files("1.0.22");
  // Removing the program file makes the package invalid only at install time, after a download
  // with a valid signature.
  std::erase_if(files, [](const testing::Entry& e) { return e.path == "corvane-drive"; });
  publish("1.0.22", testing::tar_gz(files));
  auto answer = install_update(settings(), emitter());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            "Could not install the update: the package does not hold the program file corvane-drive");
  // The download finished before the install failed, so the last event is still
  // "update-downloaded".
  EXPECT_EQ(events.back().name, "update-downloaded");
  EXPECT_EQ(testing::snapshot(app_folder()), installed_before);
  EXPECT_TRUE(restarts.empty());
  EXPECT_TRUE(temp_folder_empty());
}

TEST_F(Updates, FollowsRedirectsToHttpsOnly) {
  const std::string package = testing::tar_gz(testing::program_files("1.0.22"));
  const std::string signature = testing::sign(key, package);
  const std::string moved = cloud.base_url() + "/cdn/package.tar.gz";
  cloud.on("GET", std::string(kManifestPath),
           Reply{.body = manifest("1.0.22", std::nullopt, package_url(), signature)});
  // A 302 to another HTTPS path on the same server is followed, and the progress counts the bytes
  // of the final body.
  cloud.on("GET", std::string(kPackagePath), Reply{.status = 302, .headers = {{"Location", moved}}});
  cloud.on("GET", "/cdn/package.tar.gz", Reply{.body = package, .content_type = "application/gzip"});
  auto answer = install_update(settings(), emitter());
  ASSERT_TRUE(answer) << answer.error().message();
  expect_progress_to(package.size(), json(package.size()));
  EXPECT_EQ(restarts.size(), 1u);

  // The same move to plain http is refused before a byte arrives.
  events.clear();
  restarts.clear();
  // The first install replaced the tree with 1.0.22, so 1.0.21 is written back before the second
  // attempt.
  testing::write_tree(app_folder(), testing::program_files("1.0.21"));
  cloud.on("GET", std::string(kPackagePath),
           Reply{.status = 302,
                 .headers = {
                     {"Location", "http://127.0.0.1:" + std::to_string(cloud.port()) + "/api/v1/cdn/package.tar.gz"}}});
  answer = install_update(settings(), emitter());
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), StartsWith("Could not install the update: error sending request: "));
  // The redirect to plain http is refused before any body byte, so not even a progress event is
  // sent.
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(restarts.empty());
}

TEST_F(Updates, AFailedEmissionIsIgnored) {
  const std::string package = testing::tar_gz(testing::program_files("1.0.22"));
  publish("1.0.22", package);
  std::size_t calls = 0;
  // Every emission throws; the install must carry on regardless.
  auto answer = install_update(settings(), [&](std::string_view, const json&) {
    ++calls;
    throw std::runtime_error("window gone");
  });
  ASSERT_TRUE(answer) << answer.error().message();
  // At least one progress event and the final "update-downloaded" were attempted.
  EXPECT_GE(calls, 2u);
  EXPECT_EQ(restarts.size(), 1u);
}

}  // namespace
}  // namespace corvane::update
