// The settings file: defaults, strict reading, exact writing, safe saving.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.hpp"
#include "file_size_limit.hpp"
#include "crypto.hpp"
#include "log.hpp"

namespace drive_core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Gives each test its own settings paths under a fresh temporary folder and removes that folder
// afterwards, so no test sees another's file.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps runs apart. Paths::under roots every derived path here, including
    // the default cache folder that the saved defaults name.
    root_ = fs::temp_directory_path() / ("config-test-" + uuid_v4_simple());
    paths_ = Paths::under(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes raw bytes without encoding them, so a test can store invalid JSON, invalid UTF-8 or a
  // byte-order mark exactly as given.
  void write(const std::string& bytes) {
    fs::create_directories(config_path(paths_).parent_path());
    std::ofstream(config_path(paths_), std::ios::binary) << bytes;
  }
  std::string read() const {
    std::ifstream in(config_path(paths_), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Loads and returns the config events logged on the way.
  std::pair<AppConfig, std::vector<LogEvent>> load() {
    LogCapture capture;
    AppConfig c = AppConfig::load(paths_);
    std::vector<LogEvent> events;
    // Only events with the config target count. Other logging during the load cannot change the
    // event counts that tests assert.
    for (auto& e : capture.events()) {
      if (e.target == "drive_core::config") events.push_back(e);
    }
    return {c, events};
  }

  fs::path root_;
  Paths paths_;
};

// Holds just the three keys that the failure cases show a file must have. Every other field must
// then take its missing-key value.
const char* kRequiredOnly = R"({"api_base_url":"https://x/api/v1","mount_point":"S:","webdav_port":18000})";

TEST_F(ConfigFile, SavingDefaultsWritesTheExactBytes) {
  ASSERT_TRUE(AppConfig::defaults(paths_).save(paths_).has_value());
  const std::string expected =
      "{\n"
      "  \"api_base_url\": \"https://api.zellow.cloud/api/v1\",\n"
      "  \"company_id\": null,\n"
      "  \"mount_point\": \"R:\",\n"
      "  \"webdav_port\": 17817,\n"
      "  \"cache_dir\": \"" +
      (root_ / "home" / ".zellow").string() +
      "\",\n"
      "  \"auto_mount\": false,\n"
      "  \"company_name\": null,\n"
      "  \"user_email\": null,\n"
      "  \"imessage_enabled\": false,\n"
      "  \"imessage_handles\": [],\n"
      "  \"slabsmith_enabled\": false,\n"
      "  \"slabsmith_connection\": \"Server=localhost\\\\SLABSMITHSQL;Database=SlabSmith;"
      "Trusted_Connection=True;TrustServerCertificate=True\",\n"
      "  \"slabsmith_storage\": \"\",\n"
      "  \"taglio_enabled\": false,\n"
      "  \"taglio_connection\": \"Server=localhost\\\\SLABVISION;Database=DBGestag;"
      "Integrated Security=SSPI;TrustServerCertificate=True\",\n"
      "  \"lt3raptor_enabled\": false\n"
      "}";
  EXPECT_EQ(read(), expected);
  // Pins the lengths of the two default connection strings, so an edit to either one shows up here
  // as well as in the bytes above.
  EXPECT_EQ(default_slabsmith_connection().size(), 100u);
  EXPECT_EQ(default_taglio_connection().size(), 98u);
}

TEST_F(ConfigFile, SaveAndLoadRoundTripWithListsAndNonAscii) {
  AppConfig c = AppConfig::defaults(paths_);
  c.company_id = "c-42";
  // Holds both a non-ASCII letter and quotes. The file keeps the letter as raw UTF-8 and escapes
  // each quote as \".
  c.company_name = "Marmi Zürich \"Nord\"";
  c.imessage_handles = {"+41 79", "a@b.ch"};
  c.auto_mount = true;
  // Zero is a valid port both when saving and when loading, not a value that is rejected.
  c.webdav_port = 0;
  ASSERT_TRUE(c.save(paths_).has_value());
  // Lists are written one element per line, with the elements indented four spaces.
  EXPECT_THAT(read(), HasSubstr("  \"imessage_handles\": [\n    \"+41 79\",\n    \"a@b.ch\"\n  ],\n"));
  EXPECT_THAT(read(), HasSubstr("Marmi Zürich \\\"Nord\\\""));
  auto [loaded, events] = load();
  // A full round trip compares equal and logs nothing at all.
  EXPECT_EQ(loaded, c);
  EXPECT_TRUE(events.empty());
}

TEST_F(ConfigFile, MissingFileGivesDefaultsSilently) {
  auto [c, events] = load();
  EXPECT_EQ(c, AppConfig::defaults(paths_));
  EXPECT_EQ(c.mount_point, "R:");
  EXPECT_EQ(c.webdav_port, 17817);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(fs::exists(config_path(paths_)));  // defaults are not written back
}

TEST_F(ConfigFile, OnlyRequiredKeysTakeTheMissingKeyValues) {
  write(kRequiredOnly);
  auto [c, events] = load();
  // Absent optional keys are not an error and raise no warning.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(c.api_base_url, "https://x/api/v1");
  EXPECT_EQ(c.mount_point, "S:");
  EXPECT_EQ(c.webdav_port, 18000);
  EXPECT_FALSE(c.cache_dir.has_value());  // none, not the default folder text
  EXPECT_FALSE(c.company_id.has_value());
  EXPECT_FALSE(c.auto_mount);
  EXPECT_TRUE(c.imessage_handles.empty());
  EXPECT_EQ(c.slabsmith_connection, default_slabsmith_connection());
  EXPECT_EQ(c.taglio_connection, default_taglio_connection());
  EXPECT_EQ(c.slabsmith_storage, "");
  // Both forms of "no cache_dir" name the same folder.
  EXPECT_EQ(c.data_dir(paths_, "c1"), AppConfig::defaults(paths_).data_dir(paths_, "c1"));
}

TEST_F(ConfigFile, InvalidFilesFallBackWholeWithAWarning) {
  struct Case {
    const char* what;
    std::string text;
    std::string detail;
  };
  const std::string base = R"("api_base_url":"https://x/api/v1","mount_point":"S:")";
  // No coercion takes place: the text "17817" and the number 1.0 are both type errors, and 70000
  // and -1 fall outside the port's range. Duplicate keys, null flags or lists, trailing text and a
  // leading byte-order mark are refused as well. The array form fails at four and at seventeen
  // values, while five and sixteen values load elsewhere.
  const Case cases[] = {
      {"no port", "{" + base + "}", "missing field `webdav_port`"},
      {"no mount point", R"({"api_base_url":"u","webdav_port":1})", "missing field `mount_point`"},
      {"port 70000", "{" + base + R"(,"webdav_port":70000})", "invalid value for field `webdav_port`"},
      {"port -1", "{" + base + R"(,"webdav_port":-1})", "invalid value for field `webdav_port`"},
      {"port as text", "{" + base + R"(,"webdav_port":"17817"})", "invalid type for field `webdav_port`: a string"},
      {"port 1.0", "{" + base + R"(,"webdav_port":1.0})", "invalid type for field `webdav_port`: a number"},
      {"flag twice", "{" + base + R"(,"webdav_port":1,"auto_mount":true,"auto_mount":false})",
       "duplicate field `auto_mount`"},
      {"flag as text", "{" + base + R"(,"webdav_port":1,"auto_mount":"true"})", "invalid type"},
      {"flag null", "{" + base + R"(,"webdav_port":1,"taglio_enabled":null})",
       "invalid type for field `taglio_enabled`: null"},
      {"handles null", "{" + base + R"(,"webdav_port":1,"imessage_handles":null})",
       "invalid type for field `imessage_handles`: null"},
      {"handle not text", "{" + base + R"(,"webdav_port":1,"imessage_handles":[1]})", "invalid type"},
      {"text after object", "{" + base + R"(,"webdav_port":1} x)", "syntax error"},
      {"byte-order mark", "\xEF\xBB\xBF{" + base + R"(,"webdav_port":1})", "expected value"},
      {"four array values", R"(["u",null,"S:",1])", "invalid length 4"},
      {"seventeen array values", R"(["u",null,"S:",1,null,false,null,null,false,[],false,"c","",false,"c",false,true])",
       "invalid length 17"},
      {"a number", "5", "invalid type"},
  };
  for (const Case& c : cases) {
    write(c.text);
    auto [loaded, events] = load();
    // Any fault discards the whole file: the result is the full defaults, never the valid keys
    // merged over them.
    EXPECT_EQ(loaded, AppConfig::defaults(paths_)) << c.what;
    // Exactly one warning is logged per bad file, and it names the file's path before the detail.
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].level, spdlog::level::warn);
    EXPECT_THAT(events[0].text, HasSubstr("invalid config at " + config_path(paths_).string() + ": ")) << c.what;
    EXPECT_THAT(events[0].text, HasSubstr(c.detail)) << c.what;
  }
}

TEST_F(ConfigFile, ErrorNamesLineAndColumn) {
  write("{\n  \"api_base_url\": \"u\",\n  \"mount_point\": \"S:\"\n}");
  auto [loaded, events] = load();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].text, HasSubstr("missing field `webdav_port` at line 4 column 2"));
}

TEST_F(ConfigFile, AnInvalidFileIsNamedByKeyLineAndColumnNeverByWhatItHolds) {
  // Hand-edited files whose fault sits in or next to a connection string
  // with a password: the warning says where, and quotes nothing.
  struct Case {
    const char* what;
    std::string text;
    std::string where;
  };
  const std::string head = "{\n  \"api_base_url\": \"u\",\n  \"mount_point\": \"S:\",\n  \"webdav_port\": 1,\n";
  const Case cases[] = {
      {"text where a flag belongs", head + "  \"taglio_enabled\": \"Server=a;Password=hunter2\"\n}",
       "field `taglio_enabled`: a string, expected a boolean at line 5 column 48"},
      {"text where a list belongs", head + "  \"imessage_handles\": \"Password=hunter2\"\n}",
       "field `imessage_handles`: a string, expected a sequence at line 5 column 41"},
      {"a tab inside the text", head + "  \"slabsmith_connection\": \"Server=a;Password=hunter2\t\"\n}",
       "at line 5, column 53"},
      {"text cut off", head + "  \"slabsmith_connection\": \"Server=a;Password=hunter2\n}", "at line 6, column 0"},
      {"port given as the password", head.substr(0, head.size() - 4) + "\"Password=hunter2\"\n}",
       "field `webdav_port`: a string, expected u16 at line 4 column 35"},
      {"port out of range", head.substr(0, head.size() - 4) + "987654\n}",
       "field `webdav_port`: expected u16 at line 5 column 1"},
      {"array form", R"(["u",null,"S:","Password=hunter2",null])", "field `webdav_port`: a string, expected u16"},
      {"huge number", head + "  \"auto_mount\": 1e99999\n}", "at line 5 column"},
  };
  for (const Case& c : cases) {
    write(c.text);
    auto [loaded, events] = load();
    EXPECT_EQ(loaded, AppConfig::defaults(paths_)) << c.what;
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_THAT(events[0].text, HasSubstr(c.where)) << c.what;
    // None of the bad values may appear in the warning: not the password text, not the huge
    // exponent, not the out-of-range port.
    EXPECT_THAT(events[0].text, ::testing::Not(HasSubstr("hunter2"))) << c.what;
    EXPECT_THAT(events[0].text, ::testing::Not(HasSubstr("99999"))) << c.what;
    EXPECT_THAT(events[0].text, ::testing::Not(HasSubstr("987654"))) << c.what;
  }
}

TEST_F(ConfigFile, UnreadableFileWarnsDifferently) {
  // Index 22 is the colon in "https:". Replacing it with byte 0xFF makes the file invalid UTF-8,
  // which takes the read-failure path rather than the parse-failure path.
  write(std::string(kRequiredOnly).replace(22, 1, "\xFF"));
  auto [c, events] = load();
  EXPECT_EQ(c, AppConfig::defaults(paths_));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].text, HasSubstr("failed to read config at "));
  EXPECT_THAT(events[0].text, HasSubstr("valid UTF-8"));

  // A folder where the file should be cannot be read either.
  fs::remove(config_path(paths_));
  // A folder at the file's path is also reported as a read failure, and the result is the
  // defaults.
  fs::create_directories(config_path(paths_));
  auto [c2, events2] = load();
  EXPECT_EQ(c2, AppConfig::defaults(paths_));
  ASSERT_EQ(events2.size(), 1u);
  EXPECT_THAT(events2[0].text, HasSubstr("failed to read config at "));
}

TEST_F(ConfigFile, ExtraKeysAndArrayFormRead) {
  // Unknown keys are ignored, whatever their type. The upper-case key, holding a number, shows
  // that keys are matched case-sensitively.
  write(R"({"webdav_port":1,"theme":{"dark":[1,2]},"api_base_url":"u","mount_point":"S:","API_BASE_URL":5})");
  auto [c, events] = load();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(c.api_base_url, "u");
  ASSERT_TRUE(c.save(paths_).has_value());
  // Unknown keys are not carried over when the settings are saved.
  EXPECT_THAT(read(), ::testing::Not(HasSubstr("theme")));

  // The array form is read by position, in the same order as the saved keys. Values left off take
  // their missing-key values.
  write(R"(["u","c1","S:",2,null])");
  auto [a, events2] = load();
  EXPECT_TRUE(events2.empty());
  EXPECT_EQ(a.company_id, "c1");
  EXPECT_EQ(a.webdav_port, 2);
  EXPECT_EQ(a.slabsmith_connection, default_slabsmith_connection());

  // Sixteen values fill every field in the order the keys are saved.
  write(R"(["u",null,"S:",3,"/c",true,"n","e",true,["h"],true,"s1","st",true,"t1",true])");
  auto [f, events3] = load();
  EXPECT_TRUE(events3.empty());
  EXPECT_EQ(f.cache_dir, "/c");
  EXPECT_EQ(f.imessage_handles, std::vector<std::string>{"h"});
  EXPECT_TRUE(f.lt3raptor_enabled);
  EXPECT_EQ(f.taglio_connection, "t1");
}

TEST_F(ConfigFile, FailedSaveKeepsTheOldFile) {
  write(kRequiredOnly);
  AppConfig c = AppConfig::defaults(paths_);

  // Writes beyond 16 bytes fail, so the save breaks off partway.
  auto saved = testing::with_file_size_limit(16, [&] { return c.save(paths_); });

  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().message(), HasSubstr("write config " + config_path(paths_).string()));
  EXPECT_EQ(read(), kRequiredOnly);
  // The folder holds only the config file, so a failed save leaves no partial or temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_path(paths_).parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ConfigFile, SaveCreatesFolderOrSaysWhyNot) {
  ASSERT_TRUE(AppConfig::defaults(paths_).save(paths_).has_value());
  EXPECT_TRUE(fs::is_regular_file(config_path(paths_)));

  // A file where the data folder should be.
  fs::remove_all(paths_.data_dir());
  // A plain file in place of the data folder makes directory creation fail. The error message
  // names the folder.
  std::ofstream(paths_.data_dir()) << "x";
  auto saved = AppConfig::defaults(paths_).save(paths_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "create config dir " + paths_.data_dir().string());
}

// A file that could not be read is the user's settings all the same: the
// first save keeps it aside and says where; later saves replace the file.
TEST_F(ConfigFile, SaveKeepsAnUnreadableFileAsideOnce) {
  // The missing closing brace makes this file unparseable, while its connection string stays
  // intact for the copy kept aside.
  const std::string unreadable = std::string(R"({"api_base_url":"u","mount_point":"S:","webdav_port":1,)") +
                                 R"("slabsmith_connection":"Server=db;Password=p" )";
  write(unreadable);
  auto [c, events] = load();
  EXPECT_EQ(c, AppConfig::defaults(paths_));

  LogCapture capture;
  ASSERT_TRUE(c.save(paths_).has_value());
  // Two saves, yet later checks find one kept copy and one warning: only the first save keeps the
  // file aside.
  ASSERT_TRUE(c.save(paths_).has_value());
  // A save writes exactly what encode_config produces.
  EXPECT_EQ(read(), encode_config(c));
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(config_path(paths_).parent_path())) {
    if (entry.path().filename().string().starts_with("config.json.unreadable-")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream in(kept[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), unreadable);
  std::vector<std::string> warnings;
  for (const LogEvent& e : capture.events()) {
    if (e.level == spdlog::level::warn) warnings.push_back(e.text);
  }
  EXPECT_THAT(warnings,
              ::testing::ElementsAre("config at " + config_path(paths_).string() + " could not be read; kept it as " +
                                     kept[0].string() + " before saving the settings"));

  // A folder in the file's place holds no settings: the save fails and
  // leaves it as it is.
  fs::remove(config_path(paths_));
  // A non-empty folder in the file's place is neither kept aside nor replaced. The save fails with
  // a write error.
  fs::create_directories(config_path(paths_) / "inner");
  auto refused = c.save(paths_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("write config "));
  EXPECT_TRUE(fs::is_directory(config_path(paths_) / "inner"));
}

// The settings are the user's alone, also where an earlier version left
// the data folder open to others.
TEST_F(ConfigFile, DataFolderAndFileArePrivate) {
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  fs::create_directories(paths_.data_dir());
  // Opens the folder to group and others before the save, so the test proves that saving tightens
  // an existing folder to 0700 and the file to 0600.
  fs::permissions(paths_.data_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(AppConfig::defaults(paths_).save(paths_).has_value());
  EXPECT_EQ(mode(paths_.data_dir()), fs::perms::owner_all);
  EXPECT_EQ(mode(config_path(paths_)), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ConfigDataDir, JoinsCompanyToCacheDir) {
  // With no cache_dir set, data_dir falls back to the home folder under the root, and the company
  // id is appended as the last path part.
  Paths p = Paths::under("/r");
  AppConfig c = AppConfig::defaults(p);
  c.cache_dir = "/cache";
  EXPECT_EQ(c.data_dir(p, "c1"), fs::path("/cache/c1"));
  c.cache_dir.reset();
  EXPECT_EQ(c.data_dir(p, "c1"), fs::path("/r/home/.zellow/c1"));
}

}  // namespace
}  // namespace drive_core
