// cadaver, a real WebDAV client, against the WebDAV server over the real
// engine and a fake cloud drive: each case runs one cadaver session with a
// script on its standard input, then checks what the drive holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "drive_stack.hpp"
#include "run_program.hpp"
#include "webdav/backend.hpp"
#include "test_files.hpp"
#include "webdav_fixture.hpp"

namespace drive_core::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kWelcome = "Hello from the drive.\n";
const std::string kPlan = "step one\nstep two\n";
const std::string kReport = "local report\n";
const std::string kReportV2 = "local report, second draft\n";

class CadaverSession {
 public:
  CadaverSession() {
    drive().add_file("Welcome.txt", kWelcome);
    drive().add_file("Projects/Plan.txt", kPlan);
    drive().add_file("Projects/Drawings/part.dxf", "0\nSECTION\n");
    drive().add_folder("Empty");
    fs::create_directories(local_);
    write_file(local_ / "report.txt", kReport);
    write_file(local_ / "report-v2.txt", kReportV2);
  }

  // Runs cadaver on the drive's root with the script on standard input, in
  // the local folder, with a home of its own (no .cadaverrc, no .netrc).
  std::string run(const std::string& script) {
    write_file(local_ / "script", script + "quit\n");
    ProgramResult result = run_program({.argv = {"cadaver", server_.url()},
                                        .stdin_file = local_ / "script",
                                        .output_file = local_ / "output",
                                        .cwd = local_,
                                        .env = {"HOME=" + local_.string(), "TERM=dumb"},
                                        .limit = std::chrono::seconds(30)});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  }

  // A PUT from a second client, which holds no lock token.
  int foreign_put(const std::string& path, std::string_view body) {
    return exchange(server_.port(), fmt::format("PUT {}/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                                                server_.prefix(), path, body.size(), body))
        .status;
  }

  FakeDrive& drive() { return stack_.drive(); }
  const fs::path& local() const { return local_; }

 private:
  DriveStack stack_;
  WebdavServer server_{webdav::engine_backend(stack_.engine())};
  fs::path local_ = stack_.root() / "local";
};

struct CadaverCase {
  const char* name;
  const char* script;
  int successes;  // "succeeded" lines cadaver prints; no command may fail
  std::function<void(CadaverSession&, const std::string& output)> check;
};

// Names the case in test listings (instead of its bytes).
void PrintTo(const CadaverCase& c, std::ostream* out) { *out << c.name; }

class WebdavCadaverTest : public ::testing::TestWithParam<CadaverCase> {};

TEST_P(WebdavCadaverTest, SessionChangesTheDrive) {
  const CadaverCase& c = GetParam();
  CadaverSession session;
  const std::string output = session.run(c.script);
  std::size_t successes = 0;
  for (std::size_t at = output.find("succeeded."); at != std::string::npos; at = output.find("succeeded.", at + 1)) {
    ++successes;
  }
  EXPECT_EQ(successes, static_cast<std::size_t>(c.successes)) << output;
  EXPECT_THAT(output, Not(HasSubstr("failed"))) << output;
  c.check(session, output);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, WebdavCadaverTest,
    ::testing::Values(
        CadaverCase{"List", "ls\nls Projects\n", 2,
                    [](CadaverSession& s, const std::string& out) {
                      EXPECT_THAT(out, HasSubstr("Coll:   Projects"));
                      EXPECT_THAT(out, HasSubstr("Coll:   Empty"));
                      EXPECT_THAT(out, HasSubstr("Welcome.txt"));
                      EXPECT_THAT(out, HasSubstr("Coll:   Drawings"));
                      EXPECT_THAT(out, HasSubstr("Plan.txt"));
                      EXPECT_THAT(s.drive().paths(),
                                  ElementsAre("Empty/", "Projects/", "Projects/Drawings/", "Projects/Drawings/part.dxf",
                                              "Projects/Plan.txt", "Welcome.txt"));
                    }},
        CadaverCase{"PutNewThenOver", "put report.txt Projects/report.txt\nput report-v2.txt Projects/report.txt\n", 2,
                    [](CadaverSession& s, const std::string&) {
                      EXPECT_EQ(s.drive().content("Projects/report.txt"), kReportV2);
                    }},
        CadaverCase{"Get", "get Projects/Plan.txt plan.txt\n", 1,
                    [](CadaverSession& s, const std::string&) { EXPECT_EQ(read_file(s.local() / "plan.txt"), kPlan); }},
        CadaverCase{"Mkcol", "mkcol Archive\nmkcol Archive/2024\n", 2,
                    [](CadaverSession& s, const std::string&) {
                      EXPECT_TRUE(s.drive().is_folder("Archive"));
                      EXPECT_TRUE(s.drive().is_folder("Archive/2024"));
                    }},
        CadaverCase{"MoveFile", "move Welcome.txt Projects/Welcome.txt\n", 1,
                    [](CadaverSession& s, const std::string&) {
                      EXPECT_FALSE(s.drive().exists("Welcome.txt"));
                      EXPECT_EQ(s.drive().content("Projects/Welcome.txt"), kWelcome);
                    }},
        CadaverCase{"MoveFolder", "move Projects Archive\n", 1,
                    [](CadaverSession& s, const std::string&) {
                      EXPECT_THAT(s.drive().paths(),
                                  ElementsAre("Archive/", "Archive/Drawings/", "Archive/Drawings/part.dxf",
                                              "Archive/Plan.txt", "Empty/", "Welcome.txt"));
                      EXPECT_EQ(s.drive().content("Archive/Plan.txt"), kPlan);
                    }},
        CadaverCase{"Delete", "delete Welcome.txt\nrmcol Empty\nrmcol Projects\n", 3,
                    [](CadaverSession& s, const std::string&) { EXPECT_TRUE(s.drive().paths().empty()); }},
        // The session's own writes carry its token; after the unlock a
        // second client may write again.
        CadaverCase{"LockWriteUnlock", "lock Welcome.txt\nput report.txt Welcome.txt\nunlock Welcome.txt\n", 3,
                    [](CadaverSession& s, const std::string&) {
                      EXPECT_EQ(s.drive().content("Welcome.txt"), kReport);
                      EXPECT_EQ(s.foreign_put("Welcome.txt", "second client"), 204);
                      EXPECT_EQ(s.drive().content("Welcome.txt"), "second client");
                    }},
        // cadaver leaves its lock on the server when it quits: a second
        // client is refused, on the file and below a locked folder.
        CadaverCase{"LockOutlivesTheSession", "lock Welcome.txt\nlock Projects\n", 2,
                    [](CadaverSession& s, const std::string&) {
                      EXPECT_EQ(s.foreign_put("Welcome.txt", "second client"), 423);
                      EXPECT_EQ(s.foreign_put("Projects/Plan.txt", "second client"), 423);
                      EXPECT_EQ(s.drive().content("Welcome.txt"), kWelcome);
                      EXPECT_EQ(s.drive().content("Projects/Plan.txt"), kPlan);
                      EXPECT_EQ(s.foreign_put("Empty/new.txt", "elsewhere"), 201);
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drive_core::testing
