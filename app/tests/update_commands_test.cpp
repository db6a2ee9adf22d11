// check_for_update and install_update as the page invokes them: a release
// served over HTTPS by the fake cloud service, signed with a key made here,
// installed into a temporary program folder; the events reach the platform
// and the restart goes to a recording launcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "release_fixture.hpp"
#include "shell_fixture.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace release = update::testing;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Paths the fake cloud serves. The manifest URL points at the first, and each published manifest
// points its package URL at the second.
constexpr std::string_view kManifestPath = "/releases/latest.json";
constexpr std::string_view kPackagePath = "/releases/corvane-drive-1.0.22-linux-x86_64.tar.gz";

class UpdateCommands : public ShellTest {
 protected:
  // The program folder starts with the 1.0.21 files, and the update settings point at the fake
  // cloud, its CA and the key made for this test. make_app comes last so the app is built with
  // these settings.
  void SetUp() override {
    ShellTest::SetUp();
    release::write_tree(program_folder(), release::program_files("1.0.21"));
    env_.update.manifest_url = cloud_.base_url() + std::string(kManifestPath);
    env_.update.public_key = key_.setting();
    env_.update.running_version = "1.0.21";
    env_.update.platform = "linux-x86_64";
    env_.update.http.ca_file = cloud_.ca_file();
    env_.update.temp_dir = env_.paths.temp;
    env_.update.install = update::InstallTarget{program_folder(), "corvane-drive"};
    // Arguments the recorded restart should carry unchanged.
    env_.update.arguments = {"/opt/corvane/corvane-drive", "--minimized"};
    // Records each restart instead of starting a program, under mutex_ in case it is called from a
    // task. Returning success lets the install finish.
    env_.update.restart = [this](const update::RestartRequest& request) -> drive_core::Result<void> {
      std::lock_guard lock(mutex_);
      restarts_.push_back(request);
      return {};
    };
    make_app();
  }

  // The temporary install target, under the fixture's root.
  fs::path program_folder() const { return root_ / "program"; }

  // Serves `version` as the latest release, its package signed by the key.
  void publish(std::string_view version, std::optional<std::string> notes) {
    // Packs the program files for the version into a gzip tar and signs those exact bytes. The
    // base64 signature sits in the manifest beside the package URL for linux-x86_64.
    const std::string package = release::tar_gz(release::program_files(version));
    nlohmann::json manifest;
    manifest["version"] = version;
    // Without notes, the manifest has no "notes" key at all.
    if (notes) manifest["notes"] = *notes;
    manifest["platforms"]["linux-x86_64"] = {{"url", cloud_.base_url() + std::string(kPackagePath)},
                                             {"signature", release::base64(release::sign(key_, package))}};
    cloud_.on("GET", std::string(kManifestPath), Reply{.body = manifest.dump()});
    cloud_.on("GET", std::string(kPackagePath), Reply{.body = package, .content_type = "application/gzip"});
  }

  release::TestKey key_ = release::TestKey::generate();
  std::mutex mutex_;
  std::vector<update::RestartRequest> restarts_;
};

TEST_F(UpdateCommands, CheckAnswersWhatTheManifestOffers) {
  struct Case {
    std::optional<std::string> version;  // none: no manifest at all
    std::optional<std::string> notes;
    PageAnswer answer;
  };
  // Same version gives no update and null release_notes, even though notes exist. A newer version
  // without notes gives null, and one with notes passes them through. A 404 manifest gives an
  // error naming the HTTP status.
  const std::vector<Case> cases = {
      {"1.0.21", "Same again",
       nlohmann::ordered_json::parse(
           R"({"current_version":"1.0.21","latest_version":"1.0.21","update_available":false,"release_notes":null})")},
      {"1.0.22", std::nullopt,
       nlohmann::ordered_json::parse(
           R"({"current_version":"1.0.21","latest_version":"1.0.22","update_available":true,"release_notes":null})")},
      {"1.1.0", "Faster listings",
       nlohmann::ordered_json::parse(R"({"current_version":"1.0.21","latest_version":"1.1.0","update_available":true,)"
                                     R"("release_notes":"Faster listings"})")},
      {std::nullopt, std::nullopt,
       std::unexpected("Could not check for updates: the release manifest answered HTTP 404")},
  };
  for (const Case& c : cases) {
    if (c.version) {
      publish(*c.version, c.notes);
    } else {
      cloud_.on("GET", std::string(kManifestPath), Reply{.status = 404, .body = "gone"});
    }
    // Each case serves its own manifest before checking, so the answer reflects that case alone.
    auto answer = invoke("check_for_update", nullptr);
    EXPECT_EQ(answer, c.answer) << c.version.value_or("no manifest");
  }
  // A check reports only through its answer: no platform calls and no restart.
  EXPECT_TRUE(platform_->calls().empty()) << "a check emits nothing";
  EXPECT_TRUE(restarts_.empty());
}

TEST_F(UpdateCommands, InstallReportsTheDownloadToThePageThenRestarts) {
  publish("1.0.22", "Faster listings");
  auto answer = invoke("install_update", nlohmann::json::object());
  ASSERT_TRUE(answer.has_value()) << answer.error();

  // The download reports through platform events: one or more progress events, then
  // update-downloaded last.
  const std::vector<std::string> events = platform_->calls_starting("emit update-");
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_THAT(events[i], StartsWith("emit update-progress {\"downloaded\":")) << i;
  }
  EXPECT_EQ(events.back(), "emit update-downloaded null");
  // Equal counts mean the platform saw no call besides these events.
  EXPECT_EQ(platform_->calls().size(), events.size()) << "nothing but the download's events";

  // The installed binary now holds the 1.0.22 text from program_files, so the package was unpacked
  // into the folder.
  EXPECT_THAT(drive_core::testing::read_file(program_folder() / "corvane-drive"), ::testing::HasSubstr("1.0.22"));
  ASSERT_EQ(restarts_.size(), 1u);
  // The restart targets the installed binary and carries the configured arguments.
  EXPECT_EQ(restarts_[0].program, program_folder() / "corvane-drive");
  EXPECT_THAT(restarts_[0].arguments, ElementsAre("/opt/corvane/corvane-drive", "--minimized"));
}

TEST_F(UpdateCommands, InstallWithoutANewerReleaseChangesNothing) {
  publish("1.0.21", std::nullopt);
  // A snapshot of the folder beforehand, to show the refused install touched no file.
  const auto before = release::snapshot(program_folder());
  EXPECT_EQ(invoke("install_update"), PageAnswer(std::unexpected("Corvane Drive is already up to date.")));
  EXPECT_EQ(release::snapshot(program_folder()), before);
  EXPECT_TRUE(platform_->calls().empty());
  EXPECT_TRUE(restarts_.empty());
}

}  // namespace
}  // namespace corvane::testing
