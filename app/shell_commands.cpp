// The eighteen commands of the shell itself, by the names and arguments the
// page uses.
#include "drive_commands.hpp"
#include "mount_tasks.hpp"
#include "registry.hpp"
#include "session.hpp"
#include "settings_commands.hpp"
#include "sign_in.hpp"
#include "status.hpp"
#include "tray_actions.hpp"

namespace corvane {
namespace {

// A body that answers JSON null on success.
CommandResult null_or(drive_core::Result<void> outcome) {
  // A failed outcome returns its error; success answers JSON null.
  DRIVE_TRY(std::move(outcome));
  return nullptr;
}

}  // namespace

// Commands that block on the network, the cache or a mount are registered as Task; quick ones that
// touch the window, platform or settings run on the main thread.
void register_shell_commands(CommandTable& t) {
  using enum RunsOn;

  // Each argument is read before any work; the first missing or mistyped one ends the command with
  // its error.
  t.add("login", Task, [](App& app, const CommandArgs& args) -> CommandResult {
    DRIVE_TRY_DECLARE(auto api_url, args.text("apiUrl"));
    DRIVE_TRY_DECLARE(auto email, args.text("email"));
    DRIVE_TRY_DECLARE(auto password, args.text("password"));
    // companyId may be absent; login then takes the company from the reply.
    DRIVE_TRY_DECLARE(auto company_id, args.optional_text("companyId"));
    return null_or(login(app, api_url, email, password, company_id));
  });
  // The reply is null only when every failing step of sign_out succeeded.
  t.add("logout", Task, [](App& app, const CommandArgs&) { return null_or(sign_out(app)); });
  t.add("pair_start", Task, [](App& app, const CommandArgs& args) -> CommandResult {
    DRIVE_TRY_DECLARE(auto api_url, args.text("apiUrl"));
    DRIVE_TRY_DECLARE(auto started, pair_start(app, api_url));
    // The page receives user_code, verification_uri, device_code and interval in that order.
    return started.to_json();
  });
  t.add("pair_poll", Task, [](App& app, const CommandArgs& args) -> CommandResult {
    DRIVE_TRY_DECLARE(auto api_url, args.text("apiUrl"));
    DRIVE_TRY_DECLARE(auto device_code, args.text("deviceCode"));
    DRIVE_TRY_DECLARE(auto polled, pair_poll(app, api_url, device_code));
    // The answer is the text "pending" or "approved".
    return polled;
  });
  t.add("get_state", MainThread, [](App& app, const CommandArgs&) -> CommandResult {
    DRIVE_TRY_DECLARE(auto status, build_status_snapshot(app));
    // The snapshot is serialised to text and parsed back as ordered_json, which keeps the key
    // order of that text.
    return nlohmann::ordered_json::parse(status.to_json());
  });
  t.add("list_drive_folders", Task, [](App& app, const CommandArgs& args) -> CommandResult {
    // path may be null, which list_drive_folders receives as an empty optional.
    DRIVE_TRY_DECLARE(auto path, args.nullable_text("path"));
    DRIVE_TRY_DECLARE(auto folders, list_drive_folders(app, path));
    // The answer is always an array, empty when there are no folders, with name then path in each
    // entry.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const FolderEntry& f : folders) {
      nlohmann::ordered_json entry;
      entry["name"] = f.name;
      entry["path"] = f.path;
      out.push_back(std::move(entry));
    }
    return out;
  });
  t.add("pin_folder", Task, [](App& app, const CommandArgs& args) -> CommandResult {
    DRIVE_TRY_DECLARE(auto path, args.text("path"));
    return null_or(pin_folder(app, path));
  });
  t.add("unpin_folder", Task, [](App& app, const CommandArgs& args) -> CommandResult {
    DRIVE_TRY_DECLARE(auto path, args.text("path"));
    return null_or(unpin_folder(app, path));
  });
  // Opens the configured folder whether or not the drive is mounted.
  t.add("open_mount", MainThread, [](App& app, const CommandArgs&) { return null_or(open_mount_folder(app)); });
  t.add("mount_drive", Task, [](App& app, const CommandArgs&) { return null_or(mount_webdav(app)); });
  t.add("unmount_drive", Task, [](App& app, const CommandArgs&) { return null_or(unmount_drive(app)); });
  t.add("sync_now", Task, [](App& app, const CommandArgs&) { return null_or(run_sync_now(app)); });
  // Hiding cannot fail, so the answer is always null.
  t.add("hide_window", MainThread, [](App& app, const CommandArgs&) -> CommandResult {
    hide_main_window(app);
    return nullptr;
  });
  t.add("set_auto_start", MainThread, [](App& app, const CommandArgs& args) -> CommandResult {
    DRIVE_TRY_DECLARE(auto enabled, args.flag("enabled"));
    return null_or(set_auto_start(app, enabled));
  });
  t.add("set_auto_mount", MainThread, [](App& app, const CommandArgs& args) -> CommandResult {
    DRIVE_TRY_DECLARE(auto enabled, args.flag("enabled"));
    return null_or(set_auto_mount(app, enabled));
  });
  // connection and storage are required texts here; an empty one is still accepted and replaced or
  // trimmed by set_slabsmith.
  t.add("set_slabsmith", MainThread, [](App& app, const CommandArgs& args) -> CommandResult {
    DRIVE_TRY_DECLARE(auto enabled, args.flag("enabled"));
    DRIVE_TRY_DECLARE(auto connection, args.text("connection"));
    DRIVE_TRY_DECLARE(auto storage, args.text("storage"));
    return null_or(set_slabsmith(app, enabled, connection, storage));
  });
  // An empty connection becomes the connector's default.
  t.add("set_taglio", MainThread, [](App& app, const CommandArgs& args) -> CommandResult {
    DRIVE_TRY_DECLARE(auto enabled, args.flag("enabled"));
    DRIVE_TRY_DECLARE(auto connection, args.text("connection"));
    return null_or(set_taglio(app, enabled, connection));
  });
  t.add("set_lt3raptor", MainThread, [](App& app, const CommandArgs& args) -> CommandResult {
    DRIVE_TRY_DECLARE(auto enabled, args.flag("enabled"));
    return null_or(set_lt3raptor(app, enabled));
  });
}

}  // namespace corvane
