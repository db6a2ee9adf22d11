// Request targets to drive paths, the folders above the mount, hrefs and the
// parent/name split.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "webdav/multistatus.hpp"
#include "webdav/paths.hpp"

namespace drive_core::webdav {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kPrefix = "/drive/" + kToken;
const std::string T = kPrefix;  // short for the tables

std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "nothing"; }

TEST(RequestDrivePath, MapsOriginFormTargets) {
  struct Case {
    std::string target;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      // The prefix itself is the root, with or without "/", query or fragment.
      {T, ""},
      {T + "/", ""},
      {T + "?x=1", ""},
      {T + "/?x", ""},
      {T + "#top", ""},
      {T + "//", ""},
      // Decoding, and what stays as it was sent.
      {T + "/Jobs/a%20b.txt", "Jobs/a b.txt"},
      {T + "/%C3%A9t%c3%a9", "\xC3\xA9t\xC3\xA9"},
      {T + "/100%", "100%"},
      {T + "/%zz%4", "%zz%4"},
      {T + "/a%3Fb", "a?b"},
      {T + "%2Fa", "a"},  // the separator after the prefix may come encoded
      {T + "//a", "a"},
      {T + "/a/", "a/"},
      {T + "/a//b", "a//b"},
      {T + "/.hidden/...", ".hidden/..."},
      {T + "/a?b/../..", "a"},  // the query is cut before anything is checked
      // Refused: dot segments (also encoded), backslash, NUL, not UTF-8.
      {T + "/a/./b", std::nullopt},
      {T + "/a/../b", std::nullopt},
      {T + "/..", std::nullopt},
      {T + "/a/.", std::nullopt},
      {T + "/%2e%2e/x", std::nullopt},
      {T + "/%2E", std::nullopt},
      {T + "/a%2F..%2Fb", std::nullopt},
      {T + "/a%5Cb", std::nullopt},
      {T + "/a\\b", std::nullopt},
      {T + "/a%00b", std::nullopt},
      {T + "/%FF", std::nullopt},
      {T + "/%C3", std::nullopt},
      {T + "/%ED%A0%80", std::nullopt},  // a surrogate half
      // Outside the prefix.
      {T + "x", std::nullopt},
      {T + "x/a", std::nullopt},
      {"/drive/other/a", std::nullopt},
      {"/drive", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"drive/" + kToken + "/a", std::nullopt},
      {"*", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_drive_path(c.target, kPrefix), c.path) << c.target << " -> " << show(c.path);
    // A prefix written with trailing slashes means the same prefix.
    EXPECT_EQ(request_drive_path(c.target, kPrefix + "//"), c.path) << c.target;
  }
}

TEST(RequestDrivePath, MapsAbsoluteUrlsAsDestinationsCarryThem) {
  struct Case {
    std::string target;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:17817" + T + "/Jobs/x.txt", "Jobs/x.txt"},
      {"HTTP://localhost" + T + "/a%20b?x=/../#y", "a b"},
      {"http://127.0.0.1:17817" + T, ""},
      {"https://[::1]:17817" + T + "/x", "x"},
      {"http://user:pw@h" + T + "/a", "a"},
      {"  http://h" + T + "/a\t ", "a"},  // outer blanks and tabs go, as URL parsers do
      // The URL's own dot segments are resolved first.
      {"http://h" + T + "/a/../b", "b"},
      {"http://h" + T + "/a/%2E%2e/b", "b"},
      {"http://h" + T + "/a/..", ""},
      {"http://h" + T + "/..", std::nullopt},
      {"http://h" + T + "/a%2F..%2Fb", std::nullopt},  // an encoded "/" is no separator there
      // Backslashes separate segments in http URLs.
      {"http://h" + T + "\\a\\b", "a/b"},
      {"file://" + T.substr(1) + "/a", std::nullopt},  // "drive" is the file URL's host
      {"file://" + T + "/a", "a"},
      // Not a URL of a path under the prefix.
      {"http://h:99999" + T + "/a", std::nullopt},
      {"http://h o" + T + "/a", std::nullopt},
      {"http:///drive/" + kToken + "/a", std::nullopt},  // "drive" becomes the host
      {"http://h/", std::nullopt},
      {"http://h", std::nullopt},
      {"dav:" + T + "/a", "a"},     // any scheme: its path is what counts
      {"urn:x" + T, std::nullopt},  // an opaque path
      {"http://h" + T + "/%00", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_drive_path(c.target, kPrefix), c.path) << c.target << " -> " << show(c.path);
  }
}

TEST(ResolveRequestPath, StripsTrailingSlashesBeforeParentAndName) {
  struct Case {
    std::string target;
    RequestPath expected;
  };
  const Case cases[] = {
      {T + "/Jobs/", {"Jobs", "", "Jobs"}},  // MKCOL "Jobs/" creates Jobs in the root
      {T + "/Jobs/2026/~$a.docx", {"Jobs/2026/~$a.docx", "Jobs/2026", "~$a.docx"}},
      {T + "/a/b//", {"a/b", "a", "b"}},
      {T + "/", {"", "", ""}},
      {T, {"", "", ""}},
      {"http://h" + T + "/Jobs/New%20folder/", {"Jobs/New folder", "Jobs", "New folder"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_request_path(c.target, kPrefix), c.expected) << c.target;
  }
  EXPECT_EQ(resolve_request_path(T + "/../x", kPrefix), std::nullopt);
  EXPECT_EQ(resolve_request_path("/elsewhere/", kPrefix), std::nullopt);
}

TEST(MountAncestor, OnlyWholeSegmentsAboveThePrefix) {
  struct Case {
    std::string target;
    bool above;
  };
  const Case cases[] = {
      {"/", true},
      {"", true},
      {"//", true},
      {"/?x", true},
      {"/drive", true},
      {"/drive/", true},
      {"/drive//", true},
      {"/drive?depth", true},
      {T, false},
      {T + "/", false},
      {T + "/a", false},
      {"/other", false},
      {"/dr", false},
      {"/drive/0123", false},  // a piece of the token is not a folder above
      {"/drive/" + kToken.substr(0, 31), false},
      {"http://127.0.0.1:17817/", false},  // not decoded, not parsed
      {"/%64rive", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_mount_ancestor(c.target, kPrefix), c.above) << c.target;
    EXPECT_EQ(is_mount_ancestor(c.target, kPrefix + "/"), c.above) << c.target;
  }
}

// The mount token is the server's only secret: whatever a client sends
// outside the prefix, no answer our functions build may carry it.
TEST(MountToken, NoAnswerOutsideThePrefixShowsIt) {
  const std::string targets[] = {
      "/",
      "",
      "/drive",
      "/drive/",
      "/drive//?q",
      "/drive/" + kToken.substr(0, 8),
      "/" + kToken,
      "/drive/" + kToken + "x",
      "http://127.0.0.1:17817/drive/",
      "/drive/%30123",
  };
  for (const std::string& target : targets) {
    EXPECT_EQ(request_drive_path(target, kPrefix), std::nullopt) << target;
    if (is_mount_ancestor(target, kPrefix)) {
      EXPECT_EQ(server_root_multistatus(target).find(kToken), std::string::npos) << target;
      EXPECT_EQ(server_root_multistatus(target).find(kToken.substr(0, 4)), std::string::npos) << target;
    }
  }
}

TEST(MountPrefix, IsTheTokensDriveFolder) { EXPECT_EQ(mount_prefix(kToken), "/drive/" + kToken); }

TEST(DrivePathSplit, AtTheLastSlashOnly) {
  struct Case {
    std::string path, name, parent;
  };
  const Case cases[] = {
      {"", "", ""},        {"a", "a", ""},  {"a/b", "b", "a"},   {"a/b/c.txt", "c.txt", "a/b"},
      {"a/b/", "", "a/b"}, {"/a", "a", ""}, {"a//b", "b", "a/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(path_parent(c.path), c.parent) << c.path;
  }
}

TEST(DriveHref, EncodesEachSegment) {
  struct Case {
    std::string path, href;
  };
  const Case cases[] = {
      {"", T + "/"},
      {"a&b <1>.txt", T + "/a%26b%20%3C1%3E.txt"},
      {"Jobs/\xC3\xA9 (1)", T + "/Jobs/%C3%A9%20%281%29"},
      {"100%/a+b", T + "/100%25/a%2Bb"},
      {"-._~AZaz09", T + "/-._~AZaz09"},
      {"a/", T + "/a/"},
      {"a?#b", T + "/a%3F%23b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drive_href(kPrefix, c.path), c.href) << c.path;
    EXPECT_EQ(drive_href(kPrefix + "/", c.path), c.href) << c.path;
  }
}

TEST(DriveHref, MapsBackToTheSamePath) {
  const std::string paths[] = {"a",   "Jobs/2026/Report final.docx", "a//b",    "x/",
                               "%41", "\xF0\x9F\x98\x80/?",          "..a/b..", "~$lock"};
  for (const std::string& path : paths) {
    EXPECT_EQ(request_drive_path(drive_href(kPrefix, path), kPrefix), path) << path;
    EXPECT_EQ(request_drive_path("http://127.0.0.1:17817" + drive_href(kPrefix, path), kPrefix), path) << path;
  }
}

}  // namespace
}  // namespace drive_core::webdav
