// The tray indicator under a virtual display and a private D-Bus session.
#include "tray_linux.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fs_util.hpp"

namespace corvane {
namespace {

const std::vector<TrayIcon::MenuItem> kMenu = {
    {"show", "Open Corvane Drive", true},
    {"open_mount", "Open Mount Folder", true},
    {"", "", true},
    {"mount", "Mount Drive", true},
    {"unmount", "Unmount Drive", false},
    {"sync", "Sync Now", true},
    {"", "", true},
    {"logout", "Sign Out", true},
    {"", "", true},
    {"quit", "Quit", true},
};

TEST(TrayIcon, MenuTooltipEnabledStatesAndClicks) {
  std::vector<std::string> clicked;
  auto tray = TrayIcon::create("com.zellow.drive.test", kMenu, {program_icon(32)}, "Corvane Drive — Disconnected",
                               [&](const std::string& id) { clicked.push_back(id); });
  ASSERT_TRUE(tray) << tray.error().chain();
  EXPECT_EQ((*tray)->tooltip(), "Corvane Drive — Disconnected");
  EXPECT_FALSE((*tray)->enabled("unmount"));
  EXPECT_TRUE((*tray)->enabled("quit"));
  (*tray)->set_enabled("unmount", true);
  (*tray)->set_enabled("mount", false);
  (*tray)->set_enabled("no-such-item", false);
  EXPECT_TRUE((*tray)->enabled("unmount"));
  EXPECT_FALSE((*tray)->enabled("mount"));
  (*tray)->set_tooltip("Corvane Drive — R: · Synced just now");
  EXPECT_EQ((*tray)->tooltip(), "Corvane Drive — R: · Synced just now");

  // The indicator's menu carries our labels in order; activating an item
  // reports its id.
  GList* children = gtk_container_get_children(GTK_CONTAINER((*tray)->menu()));
  std::vector<std::string> labels;
  for (GList* c = children; c; c = c->next) {
    GtkWidget* item = GTK_WIDGET(c->data);
    labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
    if (labels.back() == "Sync Now" || labels.back() == "Quit") gtk_menu_item_activate(GTK_MENU_ITEM(item));
  }
  g_list_free(children);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Corvane Drive", "Open Mount Folder", "-", "Mount Drive",
                                              "Unmount Drive", "Sync Now", "-", "Sign Out", "-", "Quit"}));
  EXPECT_EQ(clicked, (std::vector<std::string>{"sync", "quit"}));
}

// One image at the sizes the tray offers, the default (32) first.
std::vector<TrayImage> icon_at_sizes() {
  std::vector<TrayImage> icon{program_icon(32)};
  for (int size : kTrayIconSizes) icon.push_back(program_icon(size));
  return icon;
}

TEST(TrayIcon, IconsAreWrittenAsTheGivenPixels) {
  auto tray = TrayIcon::create("com.zellow.drive.test2", kMenu, icon_at_sizes(), "Corvane Drive", nullptr);
  ASSERT_TRUE(tray);
  std::vector<TrayImage> icon = icon_at_sizes();
  for (int y = 24; y < 30; ++y) {
    for (int x = 24; x < 30; ++x) {
      std::uint8_t* p = &icon[0].pixels[(y * 32 + x) * 4];
      p[0] = 34, p[1] = 197, p[2] = 94, p[3] = 255;
    }
  }
  const std::string first = (*tray)->icon_file(32);
  (*tray)->set_icon(icon);
  const std::string second = (*tray)->icon_file(32);
  EXPECT_NE(first, second) << "a new image goes to a new file";
  TrayImage wrong{4, 4, std::vector<std::uint8_t>(3)};
  (*tray)->set_icon({wrong});  // ignored: the last good image stays
  EXPECT_EQ((*tray)->icon_file(32), second);
  (*tray)->set_icon({});
  EXPECT_EQ((*tray)->icon_file(32), second);

  GdkPixbuf* read = gdk_pixbuf_new_from_file(second.c_str(), nullptr);
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(read), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(read));
  const guchar* px = gdk_pixbuf_read_pixels(read);
  const int stride = gdk_pixbuf_get_rowstride(read);
  for (auto [x, y, want] : std::initializer_list<std::tuple<int, int, std::uint32_t>>{
           {24, 24, 0x22c55eff}, {29, 29, 0x22c55eff}, {0, 0, 0}}) {
    const guchar* p = px + y * stride + x * 4;
    EXPECT_EQ((std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3], want) << x << "," << y;
  }
  g_object_unref(read);
}

// What a desktop does with the indicator's icon: it looks the name up in
// the indicator's theme folder, beside the system's icon themes, at its
// panel's size times the screen's scale. It gets an image drawn at that
// size, not the default one blown up; a desktop that reads only the
// folder, as a plain folder, still finds the default image.
TEST(TrayIcon, ADesktopFindsTheIconDrawnAtTheSizeItAsksFor) {
  auto tray = TrayIcon::create("com.zellow.drive.test5", kMenu, icon_at_sizes(), "Corvane Drive", nullptr);
  ASSERT_TRUE(tray);
  const std::string theme_path = (*tray)->icon_theme_path();
  ASSERT_FALSE(theme_path.empty()) << "the indicator names no icon theme";
  const struct {
    int size, scale, want;
  } lookups[] = {{16, 1, 16}, {22, 1, 22}, {24, 1, 24}, {16, 2, 32}, {24, 2, 48}, {32, 2, 64}, {32, 3, 96}};
  GtkIconTheme* desktop = gtk_icon_theme_new();
  gtk_icon_theme_append_search_path(desktop, theme_path.c_str());
  for (const auto& l : lookups) {
    GError* error = nullptr;
    GdkPixbuf* found = gtk_icon_theme_load_icon_for_scale(desktop, (*tray)->icon_name().c_str(), l.size, l.scale,
                                                          GTK_ICON_LOOKUP_FORCE_SIZE, &error);
    ASSERT_NE(found, nullptr) << l.size << "@" << l.scale << ": " << (error ? error->message : "");
    // FORCE_SIZE scales whatever was found; its sharpness shows in its file.
    GtkIconInfo* info = gtk_icon_theme_lookup_icon_for_scale(desktop, (*tray)->icon_name().c_str(), l.size, l.scale,
                                                             GtkIconLookupFlags(0));
    ASSERT_NE(info, nullptr);
    GdkPixbuf* drawn = gdk_pixbuf_new_from_file(gtk_icon_info_get_filename(info), nullptr);
    ASSERT_NE(drawn, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(drawn), l.want) << l.size << "@" << l.scale;
    g_object_unref(drawn);
    g_object_unref(info);
    g_object_unref(found);
  }
  g_object_unref(desktop);

  GtkIconTheme* plain = gtk_icon_theme_new();
  const char* only[] = {theme_path.c_str()};
  gtk_icon_theme_set_search_path(plain, only, 1);
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(plain, (*tray)->icon_name().c_str(), 22, GtkIconLookupFlags(0));
  ASSERT_NE(info, nullptr) << "no image where a plain folder is read";
  g_object_unref(info);
  g_object_unref(plain);
}

TEST(TrayIcon, AnUnchangedImageIsNeitherWrittenNorSentAgain) {
  auto tray = TrayIcon::create("com.zellow.drive.test3", kMenu, icon_at_sizes(), "Corvane Drive", nullptr);
  ASSERT_TRUE(tray);
  const std::string shown = (*tray)->icon_file(32);
  const auto written = std::filesystem::last_write_time(shown);
  for (int i = 0; i < 3; ++i) (*tray)->set_icon(icon_at_sizes());  // the periodic refresh
  EXPECT_EQ((*tray)->icon_file(32), shown);
  EXPECT_EQ(std::filesystem::last_write_time(shown), written);
  // Changed twice: the current theme and the one before it stay, the first
  // goes.
  const std::filesystem::path first_theme = (*tray)->icon_theme_path();
  std::vector<TrayImage> changed = icon_at_sizes();
  changed[0].pixels[0] = 1;
  (*tray)->set_icon(changed);
  EXPECT_NE((*tray)->icon_file(32), shown) << "a changed image is still shown";
  const std::filesystem::path second_theme = (*tray)->icon_theme_path();
  changed[0].pixels[0] = 2;
  (*tray)->set_icon(changed);
  EXPECT_FALSE(std::filesystem::exists(first_theme));
  EXPECT_TRUE(std::filesystem::exists(second_theme));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(first_theme.parent_path()), {}), 3)
      << "two themes beside the in-use mark";
}

// Icon folders of runs that were killed go at the next start; those of live
// trays stay.
TEST(TrayIcon, FoldersLeftByKilledRunsAreRemovedAtStart) {
  namespace fs = std::filesystem;
  const fs::path runtime = g_get_user_runtime_dir();
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const pid_t alive = ::fork();
  if (alive == 0) {
    ::pause();
    ::_exit(0);
  }
  auto folder = [&](pid_t pid) { return runtime / ("corvane-drive-tray-" + std::to_string(pid)); };
  auto make = [](const fs::path& f) {
    fs::create_directories(f);
    std::ofstream(f / "icon-0.png") << "png";
  };
  // A killed run of this version (its in-use mark free), an older run
  // without a mark whose process is gone, one whose process lives, and a
  // live tray of this version (mark held) in a reused process id.
  const fs::path killed = runtime / "corvane-drive-tray-999999998";
  make(folder(gone));
  make(killed);
  std::ofstream(killed / "in-use") << "";
  make(folder(alive));
  const fs::path held = runtime / "corvane-drive-tray-999999999";
  make(held);
  auto mark = drive_core::fs_util::OwnedTempFile::create(held / "in-use");
  ASSERT_TRUE(mark);
  drive_core::fs_util::Fd holding = mark->keep();

  auto tray = TrayIcon::create("com.zellow.drive.test4", kMenu, {program_icon(32)}, "Corvane Drive", nullptr);
  ASSERT_TRUE(tray);
  EXPECT_FALSE(fs::exists(folder(gone)));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(folder(alive)));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(folder(::getpid())));
  tray->reset();
  EXPECT_FALSE(fs::exists(folder(::getpid()))) << "the tray removes its own folder";

  ::kill(alive, SIGKILL);
  ::waitpid(alive, nullptr, 0);
  holding.reset();
  fs::remove_all(folder(alive));
  fs::remove_all(held);
}

TEST(ProgramIcon, IsAnOpaqueSquareWithTransparentCorners) {
  TrayImage icon = program_icon(32);
  ASSERT_EQ(icon.pixels.size(), 32u * 32 * 4);
  EXPECT_EQ(icon.pixels[3], 0) << "corner";
  EXPECT_EQ(icon.pixels[(16 * 32 + 2) * 4 + 3], 255) << "edge middle";
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
