// The whole road of a user, end to end on this machine: the login command
// against the fake cloud service over HTTPS, the credentials in a real
// Secret Service, the session opened, the drive mounted through the "net"
// and "cmdkey" stand-ins and a real GVfs, folders listed, a folder pinned
// (its offline copy on disk) and the logout (unmounted, token revoked at
// the service, credentials gone, status published).
//
// Runs inside with-gvfs.sh and with-keyring.sh (WITH_KEYRING_BUS=current);
// CORVANE_TOOLS_DIR names the folder of the stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "cache/content_folder.hpp"
#include "cache/store.hpp"
#include "crypto.hpp"
#include "dispatch.hpp"
#include "fake_cloud.hpp"
#include "fake_drive.hpp"
#include "free_port.hpp"
#include "net_listing.hpp"
#include "page_answer.hpp"
#include "recording_platform.hpp"
#include "registry.hpp"
#include "setup.hpp"
#include "sync/engine.hpp"
#include "test_files.hpp"

namespace corvane::testing {
namespace {

using drive_core::testing::FakeCloud;
using drive_core::testing::FakeDrive;
using drive_core::testing::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

PageAnswer invoke(const AppHandle& app, QueuedMainThread& main, std::string_view name,
                  nlohmann::json args = nlohmann::json::object()) {
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto future = answer->get_future();
  dispatch_command(app, name, std::move(args), [answer](CommandResult r) { answer->set_value(std::move(r)); });
  while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) main.run_pending();
  return page_answer(future.get());
}

TEST(ShellEndToEnd, SignInMountPinAndSignOut) {
  const char* tools = std::getenv("CORVANE_TOOLS_DIR");
  ASSERT_NE(tools, nullptr) << "run through run_shell_e2e.sh";

  FakeCloud cloud(FakeCloud::Scheme::Https);
  FakeDrive drive(cloud);
  drive.add_file("Welcome.txt", "Hello from the fake drive.\n");
  drive.add_file("Jobs/Kitchen/plan.dxf", std::string(4096, 'x'));
  drive.add_folder("Archive");
  cloud.on("POST", "/auth/login",
           Reply{.body = FakeCloud::envelope(
                     {{"token", "tok-E2E-SECRET"},
                      {"user", {{"email", "ana@shop.example"}, {"company", {{"id", "c1"}, {"name", "Stone Co"}}}}}})});
  cloud.on("POST", "/auth/logout", Reply{.body = FakeCloud::envelope(nullptr)});

  ShellEnvironment env = ShellEnvironment::from_process(0, nullptr);
  env.paths.temp = env.paths.home.value() / "tmp";
  std::filesystem::create_directories(env.paths.temp);
  env.mount.paths = env.paths;
  env.engine.temp_dir = env.paths.temp;
  env.mount.runner = std::make_shared<drive_core::mount::SpawnProcessRunner>(std::vector<std::filesystem::path>{tools});
  env.http.ca_file = cloud.ca_file();
  env.official_api_base_url = cloud.base_url();  // this build's official API is the fake service
  env.args = {"corvane-drive"};
  drive_core::AppConfig config = drive_core::AppConfig::defaults(env.paths);
  config.webdav_port = free_loopback_port();
  ASSERT_TRUE(config.save(env.paths).has_value());

  auto platform = std::make_shared<RecordingPlatform>();
  auto main = std::make_shared<QueuedMainThread>();
  AppHandle app = App::create(platform, main, env, shell_command_table());
  ASSERT_TRUE(setup_app(app).has_value());
  ASSERT_FALSE(app->state().logged_in.get());

  // Sign in with the page's arguments.
  ASSERT_EQ(
      invoke(app, *main, "login", {{"apiUrl", cloud.base_url()}, {"email", "ana@shop.example"}, {"password", "pw"}}),
      PageAnswer(nullptr));
  EXPECT_EQ(env.credentials->read_api_token().value(), "tok-E2E-SECRET");
  EXPECT_EQ(env.credentials->read_company_id().value(), "c1");
  EXPECT_TRUE(app->state().logged_in.get());

  // Mount through the stand-ins and GVfs; the drive answers through gio.
  ASSERT_EQ(invoke(app, *main, "mount_drive"), PageAnswer(nullptr));
  drive_core::mount::SpawnProcessRunner commands({tools});
  auto listing = commands.run("net", {"use"});
  ASSERT_TRUE(listing.has_value());
  EXPECT_THAT(listing->standard_output, HasSubstr("R:"));
  const auto dav = mapped_dav_url(listing->standard_output);
  ASSERT_TRUE(dav.has_value()) << listing->standard_output;
  auto read = commands.run("gio", {"cat", *dav + "Welcome.txt"});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->standard_output, "Hello from the fake drive.\n") << read->standard_error;
  EXPECT_THAT(platform->notifications(), ::testing::Contains("Corvane Drive mounted: Open files at R:"));

  auto folders = invoke(app, *main, "list_drive_folders", {{"path", nullptr}});
  ASSERT_TRUE(folders.has_value()) << folders.error();
  EXPECT_EQ(folders->dump(), R"([{"name":"Archive","path":"Archive"},{"name":"Jobs","path":"Jobs"}])");

  ASSERT_EQ(invoke(app, *main, "pin_folder", {{"path", "Jobs"}}), PageAnswer(nullptr));
  EngineRef engine = app->state().session_copy();
  EXPECT_EQ(drive_core::testing::read_file(engine->cache().folder().content_path("Jobs/Kitchen/plan.dxf")),
            std::string(4096, 'x'));
  auto state = invoke(app, *main, "get_state");
  EXPECT_EQ((*state)["mounted"], true);
  EXPECT_EQ((*state)["pinned_paths"], nlohmann::ordered_json::array({"Jobs"}));

  platform->clear();
  ASSERT_EQ(invoke(app, *main, "logout"), PageAnswer(nullptr));
  listing = commands.run("net", {"use"});
  ASSERT_TRUE(listing.has_value());
  EXPECT_THAT(listing->standard_output, ::testing::Not(HasSubstr("R:")));
  bool revoked = false;
  for (const auto& r : cloud.requests()) {
    if (r.path == "/api/v1/auth/logout" && r.header("Authorization") == "Bearer tok-E2E-SECRET") revoked = true;
  }
  EXPECT_TRUE(revoked);
  EXPECT_FALSE(env.credentials->read_api_token().has_value());
  EXPECT_FALSE(env.credentials->read_company_id().has_value());
  // Published by the logout (the watcher may have published meanwhile too).
  auto events = platform->status_events();
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(events.back(), StartsWith(R"({"logged_in":false,"mounted":false,)"));

  app->shutdown();
}

}  // namespace
}  // namespace corvane::testing
