// The WebDAV server over a fake drive, spoken to over real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_backend.hpp"
#include "log.hpp"
#include "webdav_fixture.hpp"

namespace drive_core::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture giving each test a fresh fake drive and a server over it. Members are set up in
// declaration order, so drive_ exists before the server is built over it, and the server is
// destroyed first.
class WebdavServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> drive_ = std::make_shared<FakeBackend>();
  std::unique_ptr<WebdavServer> server_ = std::make_unique<WebdavServer>(drive_);

  // A request on a drive path, with extra header lines and a body.
  RawAnswer request(std::string_view method, std::string_view path, std::string_view headers = "",
                    std::string_view body = "") {
    // The target is the server's prefix, a slash, then the path exactly as given, so callers
    // percent-encode names themselves (for example "Jobs/a%20b.pdf"). A Host line always goes in
    // ahead of the caller's headers, and each of those must end in CRLF.
    std::string text =
        fmt::format("{} {}/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}", method, server_->prefix(), path, headers);
    // Content-Length is added whenever there is a body, and for PUT even with an empty one. So
    // request("PUT", "x") sends "Content-Length: 0", while a bodiless GET or LOCK sends no length
    // at all.
    if (!body.empty() || method == "PUT") text += fmt::format("Content-Length: {}\r\n", body.size());
    text += "\r\n";
    text += body;
    return exchange(server_->port(), text);
  }
  // Sends the bytes exactly as written, with no Host or length added; used for targets outside the
  // prefix and for malformed requests.
  RawAnswer raw(std::string_view text) { return exchange(server_->port(), text); }
};

// OPTIONS gets the same capability answer on a drive file, a path outside the prefix and a
// local-only name.
TEST_F(WebdavServerTest, OptionsAnswersEverywhereWithTheCapabilities) {
  for (std::string target :
       {server_->prefix() + "/a.pdf", std::string("/elsewhere"), server_->prefix() + "/~$x.docx"}) {
    RawAnswer a = raw("OPTIONS " + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.header("DAV"), "1, 2");
    EXPECT_EQ(a.header("MS-Author-Via"), "DAV");
    EXPECT_EQ(a.header("Allow"), "GET, HEAD, PUT, DELETE, MKCOL, PROPFIND, MOVE, LOCK, UNLOCK, OPTIONS");
    EXPECT_EQ(a.header("Content-Length"), "0");
    EXPECT_EQ(a.header("Connection"), "close");
  }
  // An empty call log shows that none of the three OPTIONS requests reached the drive.
  EXPECT_TRUE(drive_->calls().empty());
}

// Outside the prefix, only a PROPFIND on the root gets a real answer; the other methods get a bare
// 404.
TEST_F(WebdavServerTest, TargetsOutsideThePrefix) {
  RawAnswer root = raw("PROPFIND / HTTP/1.1\r\nDepth: 1\r\n\r\n");
  EXPECT_EQ(root.status, 207);
  EXPECT_THAT(root.body, HasSubstr("<D:href>/</D:href>"));
  // The root listing must not reveal the mount token that forms part of the prefix.
  EXPECT_THAT(root.body, ::testing::Not(HasSubstr(server_->token())));
  EXPECT_EQ(raw("GET / HTTP/1.1\r\n\r\n").status, 404);
  EXPECT_EQ(raw("LOCK /drive HTTP/1.1\r\n\r\n").status, 404);
  EXPECT_EQ(raw("GET /drive/" + std::string(32, '0') + "/a.pdf HTTP/1.1\r\n\r\n").status, 404);
  // A 404 head is four lines: status, length, close, blank.
  EXPECT_EQ(raw("GET / HTTP/1.1\r\n\r\n").head,
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Method names are matched exactly. Lowercase and mixed-case spellings of supported methods, and
// COPY, which is not in the Allow list, all get 405 on an existing file.
TEST_F(WebdavServerTest, MethodsAreCaseSensitive) {
  drive_->add_file("a.pdf", "x");
  for (std::string method : {"get", "Get", "COPY", "propfind"}) {
    EXPECT_EQ(request(method, "a.pdf").status, 405) << method;
  }
}

TEST_F(WebdavServerTest, PropfindListsOneLevelWithoutCloudLocalOnlyNamesButWithLocalOnlyFiles) {
  drive_->add_folder("Jobs");
  drive_->add_file("Jobs/a b.pdf", "12345", "e7");
  drive_->add_folder("Jobs/Sub");
  drive_->add_file("Jobs/Sub/deep.pdf", "x");
  // desktop.ini exists on the drive, yet the listings below must leave it out, while the ~$ file
  // written through PUT is shown.
  drive_->add_file("Jobs/desktop.ini", "cloud copy");
  // A local-only file written through the drive stays local and shows in the listing.
  ASSERT_EQ(request("PUT", "Jobs/~$a%20b.docx", "", "lock").status, 201);

  // Depth infinity gets the same one-level answer as Depth 1: Sub is listed, but deep.pdf inside
  // it is not.
  for (std::string depth : {"1", "infinity"}) {
    RawAnswer a = request("PROPFIND", "Jobs", "Depth: " + depth + "\r\n");
    ASSERT_EQ(a.status, 207) << depth;
    EXPECT_EQ(a.header("Content-Type"), "application/xml; charset=utf-8");
    // Hrefs are percent-encoded: the space in "a b.pdf" becomes %20, and further down the "$" of
    // the local-only name becomes %24.
    EXPECT_THAT(a.body, HasSubstr("<D:href>" + server_->prefix() + "/Jobs/a%20b.pdf</D:href>"));
    EXPECT_THAT(a.body, HasSubstr("<D:getetag>\"e7\"</D:getetag>"));
    EXPECT_THAT(a.body, HasSubstr("/Jobs/Sub</D:href>"));
    EXPECT_THAT(a.body, ::testing::Not(HasSubstr("deep.pdf")));
    EXPECT_THAT(a.body, ::testing::Not(HasSubstr("desktop.ini")));
    EXPECT_THAT(a.body, HasSubstr("/Jobs/~%24a%20b.docx</D:href>"));
  }
  // The value "  0 " still counts as Depth 0 despite its spaces, so only the folder itself is
  // described, not its files or the local-only one.
  RawAnswer zero = request("PROPFIND", "Jobs", "Depth:  0 \r\n");
  EXPECT_EQ(zero.status, 207);
  EXPECT_EQ(std::count(zero.body.begin(), zero.body.end(), '<') > 0, true);
  EXPECT_THAT(zero.body, ::testing::Not(HasSubstr("a%20b.pdf")));
  EXPECT_THAT(zero.body, ::testing::Not(HasSubstr("docx")));

  // On a file, even Depth 1 describes just that file; its length of 5 is the byte count of
  // "12345".
  RawAnswer file = request("PROPFIND", "Jobs/a%20b.pdf", "Depth: 1\r\n");
  EXPECT_EQ(file.status, 207);
  EXPECT_THAT(file.body, HasSubstr("<D:getcontentlength>5</D:getcontentlength>"));
  // With no Depth header at all, a missing path still gets 404.
  EXPECT_EQ(request("PROPFIND", "Jobs/missing.pdf").status, 404);
}

TEST_F(WebdavServerTest, GetAndHead) {
  drive_->add_file("a.pdf", std::string(1234, 'a'), "abc");
  drive_->add_folder("Jobs");

  // HEAD reports the same length and ETag a GET would, sends exactly one Content-Length header,
  // and has no body.
  RawAnswer head = request("HEAD", "a.pdf");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1234");
  EXPECT_EQ(head.count("Content-Length"), 1);
  EXPECT_EQ(head.header("ETag"), "\"abc\"");
  EXPECT_TRUE(head.body.empty());

  RawAnswer get = request("GET", "a.pdf");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, std::string(1234, 'a'));
  EXPECT_EQ(get.header("ETag"), "\"abc\"");
  EXPECT_EQ(get.header("Accept-Ranges"), "bytes");

  // The suffix range bytes=-100 on a 1234-byte file covers the last 100 bytes. The first byte is
  // 1234 - 100 = 1134 and the last is 1233, hence "bytes 1134-1233/1234".
  RawAnswer range = request("GET", "a.pdf", "Range: bytes=-100\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.header("Content-Range"), "bytes 1134-1233/1234");
  EXPECT_EQ(range.body.size(), 100u);
  // A range starting at 5000, past the last byte 1233, cannot be satisfied, so the answer is 416.
  EXPECT_EQ(request("GET", "a.pdf", "Range: bytes=5000-\r\n").status, 416);
  // A multi-range request is not served as ranges; the whole file comes back with 200.
  EXPECT_EQ(request("GET", "a.pdf", "Range: bytes=0-1,5-9\r\n").status, 200);

  // The prefix root itself answers GET and HEAD with an empty 200 whose head holds only a length
  // and close.
  for (std::string method : {"GET", "HEAD"}) {
    RawAnswer root = request(method, "");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.head, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  // A folder cannot be fetched with GET and gets 404, like a missing file.
  EXPECT_EQ(request("GET", "Jobs").status, 404);
  EXPECT_EQ(request("GET", "nothing.pdf").status, 404);
  EXPECT_EQ(request("HEAD", "nothing.pdf").status, 404);
}

TEST_F(WebdavServerTest, PutCreatesReplacesAndChecksIfMatch) {
  RawAnswer created = request("PUT", "Jobs/new.txt", "", "hello");
  EXPECT_EQ(created.status, 201);
  // A newly created file gets a quoted ETag beginning with "v".
  EXPECT_THAT(created.header("ETag"), StartsWith("\"v"));
  EXPECT_EQ(drive_->content("Jobs/new.txt"), "hello");

  drive_->add_file("Jobs/old.txt", "old", "abc");
  struct Case {
    std::string if_match;
    int status;
  };
  // Each case starts from the same file with etag abc. A non-matching If-Match gives 412, and "*"
  // matches any existing file, so that replace answers 204.
  const Case cases[] = {{"If-Match: \"zzz\"\r\n", 412}, {"If-Match: *\r\n", 204}};
  for (const Case& c : cases) {
    // The file is reset before each case, since a successful PUT replaces it and its etag.
    drive_->add_file("Jobs/old.txt", "old", "abc");
    EXPECT_EQ(request("PUT", "Jobs/old.txt", c.if_match, "new").status, c.status) << c.if_match;
  }
  drive_->add_file("Jobs/old.txt", "old", "abc");
  // The bare value abc, without quotes, still matches the etag the file holds.
  EXPECT_EQ(request("PUT", "Jobs/old.txt", "If-Match: abc\r\n", "new").status, 204);
  // "*" with no file at the path gives 412 instead of creating the file.
  EXPECT_EQ(request("PUT", "Jobs/none.txt", "If-Match: *\r\n", "new").status, 412);
  // The service sees the etag the server knows, never the client's value.
  EXPECT_THAT(drive_->calls(), ::testing::Contains("upload Jobs old.txt replace=Jobs/old.txt if=abc"));

  // fail_next_change makes the drive's next change fail with the given text. This message comes
  // back as 412 and the one below as 409, each passed through as the plain-text body.
  drive_->fail_next_change("File changed since you opened it");
  RawAnswer conflict = request("PUT", "Jobs/new.txt", "", "x");
  EXPECT_EQ(conflict.status, 412);
  EXPECT_EQ(conflict.body, "File changed since you opened it");
  drive_->fail_next_change("quota exceeded");
  RawAnswer refused = request("PUT", "Jobs/new.txt", "", "x");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "quota exceeded");

  // No spool file outlives its request.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(server_->upload_dir()), std::filesystem::directory_iterator()),
      0);
}

// MKCOL, then MOVE's destination and overwrite rules, then DELETE and its drive refusal.
TEST_F(WebdavServerTest, MkcolDeleteAndMove) {
  EXPECT_EQ(request("MKCOL", "Jobs/").status, 201);  // trailing "/" names the folder itself
  // The recorded mkdir has an empty parent before the folder name, hence the double space; the
  // trailing "/" did not leave an empty name.
  EXPECT_THAT(drive_->calls().back(), "mkdir  Jobs");
  drive_->add_file("Jobs/a.pdf", "a");
  drive_->add_file("Jobs/b.pdf", "b");

  // The destination is an absolute URL made of host, port and prefix. Each case appends a target
  // path and may add further header lines after it.
  const std::string dest = "Destination: http://127.0.0.1:" + std::to_string(server_->port()) + server_->prefix();
  // A destination outside the prefix is refused with 403.
  EXPECT_EQ(request("MOVE", "Jobs/a.pdf", "Destination: /elsewhere/x.pdf\r\n").status, 403);
  // Moving onto a local-only ~$ name is refused with 403.
  EXPECT_EQ(request("MOVE", "Jobs/a.pdf", dest + "/Jobs/~$a.pdf\r\n").status, 403);
  // A destination that is the prefix root itself gets 400.
  EXPECT_EQ(request("MOVE", "Jobs/a.pdf", dest + "/\r\n").status, 400);
  // "Overwrite: f" in lowercase still forbids replacing the existing b.pdf, so the answer is 412
  // and a.pdf stays where it was.
  EXPECT_EQ(request("MOVE", "Jobs/a.pdf", dest + "/Jobs/b.pdf\r\nOverwrite: f\r\n").status, 412);
  EXPECT_TRUE(drive_->has("Jobs/a.pdf"));
  // With "Overwrite: T" the move replaces b.pdf, which now holds a.pdf's content.
  EXPECT_EQ(request("MOVE", "Jobs/a.pdf", dest + "/Jobs/b.pdf\r\nOverwrite: T\r\n").status, 201);
  EXPECT_EQ(drive_->content("Jobs/b.pdf"), "a");

  // A MOVE with no Destination header ends as a general drive failure, 500 with the generic text,
  // not as a 400.
  RawAnswer no_destination = request("MOVE", "Jobs/b.pdf");
  EXPECT_EQ(no_destination.status, 500);
  EXPECT_EQ(no_destination.body, "Drive request failed.");

  // Deleting a folder also removes the files inside it.
  EXPECT_EQ(request("DELETE", "Jobs").status, 204);
  EXPECT_FALSE(drive_->has("Jobs/b.pdf"));
  // A refusal from the drive comes back as 409 with the drive's own message, even for a path the
  // fake never held.
  drive_->fail_next_change("not allowed");
  RawAnswer refused = request("DELETE", "Other");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "not allowed");
}

// Every method passes "Destination: /x". MOVE therefore gets 503 even though /x lies outside the
// prefix, which shows the offline check comes before the destination check.
TEST_F(WebdavServerTest, OfflineRefusesChangesButServesReads) {
  drive_->add_file("a.pdf", "cached");
  drive_->set_online(false);
  for (std::string method : {"PUT", "MKCOL", "DELETE", "MOVE"}) {
    RawAnswer a = request(method, "a.pdf", "Destination: /x\r\n");
    EXPECT_EQ(a.status, 503) << method;
    EXPECT_EQ(a.header("Retry-After"), "10");
    EXPECT_EQ(a.body, "Offline copies are read-only. Reconnect before changing files.");
  }
  EXPECT_EQ(request("GET", "a.pdf").body, "cached");
  // PROPPATCH is not among the refused changes and still gets 207 while offline.
  EXPECT_EQ(request("PROPPATCH", "a.pdf", "", "<x/>").status, 207);
}

TEST_F(WebdavServerTest, LocksGuardChanges) {
  drive_->add_folder("Jobs");
  // A LOCK with no body creates a lock whose token is wrapped in angle brackets and which lasts
  // 3600 seconds.
  RawAnswer locked = request("LOCK", "Jobs");
  ASSERT_EQ(locked.status, 200);
  std::string token = locked.header("Lock-Token");
  ASSERT_THAT(token, StartsWith("<opaquelocktoken:"));
  EXPECT_EQ(locked.header("Timeout"), "Second-3600");
  EXPECT_THAT(locked.body, HasSubstr("<D:lockroot><D:href>" + server_->prefix() + "/Jobs</D:href>"));

  // A second LOCK without the token gets 423, and so does a PUT inside the locked folder: the lock
  // covers the folder's children.
  EXPECT_EQ(request("LOCK", "Jobs").status, 423);
  EXPECT_EQ(request("PUT", "Jobs/a.txt", "", "x").status, 423);
  // With the token in an If header the PUT goes through and creates the file (201). The Lock-Token
  // header is also accepted, and since the file now exists, that PUT gets 204.
  EXPECT_EQ(request("PUT", "Jobs/a.txt", "If: (" + token + ")\r\n", "x").status, 201);
  EXPECT_EQ(request("PUT", "Jobs/a.txt", "Lock-Token: " + token + "\r\n", "x").status, 204);
  // Without its angle brackets the token in If does not count.
  EXPECT_EQ(request("PUT", "Jobs/a.txt", "If: (" + token.substr(1, token.size() - 2) + ")\r\n", "x").status, 423);
  // Paths outside the locked folder are not affected.
  EXPECT_EQ(request("PUT", "Other.txt", "", "x").status, 201);

  // UNLOCK with no Lock-Token gets 400, the right token gets 204, and the same token again gets
  // 409 because the lock is gone.
  EXPECT_EQ(request("UNLOCK", "Jobs").status, 400);
  EXPECT_EQ(request("UNLOCK", "Jobs", "Lock-Token: " + token + "\r\n").status, 204);
  EXPECT_EQ(request("UNLOCK", "Jobs", "Lock-Token: " + token + "\r\n").status, 409);
  EXPECT_EQ(request("PUT", "Jobs/a.txt", "", "x").status, 204);
}

// A locked document saved as Office saves it through the redirector: the
// document is renamed aside with its token, the new version (written to a
// temporary file) is moved onto its name without one, the old version is
// deleted and the lock released. Only a MOVE's source is tested for locks,
// and the lock stays with its path throughout.
TEST_F(WebdavServerTest, ALockedDocumentIsSavedByRenamingAsideAndMovingOntoIt) {
  // The steps run in the order a save goes: temporary write, rename aside, move onto the name,
  // delete the old version.
  drive_->add_file("Jobs/doc.docx", "version 1");
  const std::string dest = "Destination: http://127.0.0.1:" + std::to_string(server_->port()) + server_->prefix();
  RawAnswer locked = request("LOCK", "Jobs/doc.docx");
  ASSERT_EQ(locked.status, 200);
  // The If header holding the lock token, needed only for the rename aside of the locked document.
  const std::string held = "If: (" + locked.header("Lock-Token") + ")\r\n";

  // The new version goes to an unlocked temporary name, so no token is needed.
  EXPECT_EQ(request("PUT", "Jobs/~WRL0001.tmp", "", "version 2").status, 201);
  // The locked document is the source of this move, so without the token it gets 423.
  EXPECT_EQ(request("MOVE", "Jobs/doc.docx", dest + "/Jobs/~WRL0002.tmp\r\n").status, 423);  // no token
  EXPECT_EQ(request("MOVE", "Jobs/doc.docx", held + dest + "/Jobs/~WRL0002.tmp\r\n").status, 201);
  // The destination is the locked name, but only a move's source is checked, so no token is
  // needed.
  EXPECT_EQ(request("MOVE", "Jobs/~WRL0001.tmp", dest + "/Jobs/doc.docx\r\n").status, 201);
  EXPECT_EQ(request("DELETE", "Jobs/~WRL0002.tmp").status, 204);
  EXPECT_EQ(drive_->content("Jobs/doc.docx"), "version 2");
  EXPECT_FALSE(drive_->has("Jobs/~WRL0001.tmp"));
  EXPECT_FALSE(drive_->has("Jobs/~WRL0002.tmp"));

  // The lock stays with the name: a PUT there without its token is refused,
  // while a move onto it tests its source alone, a local-only one as well.
  EXPECT_EQ(request("PUT", "Jobs/doc.docx", "", "theirs").status, 423);
  // A local-only ~$ file is written and then moved onto the locked drive name; its content becomes
  // the drive file's.
  EXPECT_EQ(request("PUT", "Jobs/~$doc.docx", "", "owner").status, 201);
  EXPECT_EQ(request("MOVE", "Jobs/~$doc.docx", dest + "/Jobs/doc.docx\r\n").status, 201);
  EXPECT_EQ(drive_->content("Jobs/doc.docx"), "owner");
  EXPECT_EQ(request("UNLOCK", "Jobs/doc.docx", "Lock-Token: " + locked.header("Lock-Token") + "\r\n").status, 204);
  // Once unlocked, a plain PUT replaces the document (204).
  EXPECT_EQ(request("PUT", "Jobs/doc.docx", "", "version 3").status, 204);
}

// Each outcome of LOCK and UNLOCK as the handler answers it, status line
// whole: created, refreshed with the token, refused, and the three unlocks.
TEST_F(WebdavServerTest, LockAndUnlockAnswerTheirStatusLines) {
  drive_->add_folder("Jobs");
  // The status line is the head up to its first CRLF.
  auto status_line = [](const RawAnswer& answer) { return answer.head.substr(0, answer.head.find("\r\n")); };
  RawAnswer created = request("LOCK", "Jobs");
  EXPECT_EQ(status_line(created), "HTTP/1.1 200 OK");
  const std::string token = created.header("Lock-Token");
  // A LOCK carrying its own token in If refreshes the lock and gets 200 again, while one without
  // the token gets 423.
  EXPECT_EQ(status_line(request("LOCK", "Jobs", "If: (" + token + ")\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(request("LOCK", "Jobs")), "HTTP/1.1 423 Locked");
  EXPECT_EQ(status_line(request("UNLOCK", "Jobs")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(request("UNLOCK", "Jobs", "Lock-Token: " + token + "\r\n")), "HTTP/1.1 204 No Content");
  EXPECT_EQ(status_line(request("UNLOCK", "Jobs", "Lock-Token: " + token + "\r\n")), "HTTP/1.1 409 Conflict");
}

TEST_F(WebdavServerTest, LocalOnlyNamesStayLocal) {
  // The second PUT replaces the local file (204). HEAD's length of 6 is the size of "owner2".
  EXPECT_EQ(request("PUT", "~$report.docx", "", "owner").status, 201);
  EXPECT_EQ(request("PUT", "~$report.docx", "", "owner2").status, 204);
  EXPECT_EQ(request("GET", "~$report.docx").body, "owner2");
  EXPECT_EQ(request("HEAD", "~$report.docx").header("Content-Length"), "6");
  // LOCK also works on a local-only name.
  EXPECT_EQ(request("LOCK", "~$report.docx").status, 200);
  // MKCOL on the "._x" name is refused with 403.
  EXPECT_EQ(request("MKCOL", "._x").status, 403);
  // DELETE of Thumbs.db answers 204 though no such file was ever created.
  EXPECT_EQ(request("DELETE", "Thumbs.db").status, 204);
  // No drive call names the local-only file, so none of its operations reached the drive.
  for (const std::string& call : drive_->calls()) {
    EXPECT_THAT(call, ::testing::Not(HasSubstr("report"))) << call;
  }
}

TEST_F(WebdavServerTest, BadRequestsGetTheirAnswersAndChangeNothing) {
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  drive_->add_file("a", "kept");
  const std::string p = server_->prefix();
  // Each case is sent raw and checked against its expected status. 52428801 is one byte over 50 ×
  // 1024 × 1024 = 52428800.
  const Case cases[] = {
      {"dot segment", "PUT " + p + "/a/../b.txt HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 404},
      {"encoded dot segment", "DELETE " + p + "/%2e%2e/x HTTP/1.1\r\n\r\n", 404},
      {"invalid UTF-8", "MKCOL " + p + "/%FF HTTP/1.1\r\n\r\n", 404},
      {"oversized head", "GET " + p + "/a HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 400},
      {"broken chunking", "PUT " + p + "/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"body over the limit", "PUT " + p + "/a HTTP/1.1\r\nContent-Length: 52428801\r\n\r\n", 413},
      {"garbage PROPPATCH", "PROPPATCH " + p + "/a HTTP/1.1\r\nContent-Length: 9\r\n\r\n<<<&&&>>>", 207},
      // A length that cannot be read must not make the file empty.
      {"negative length", "PUT " + p + "/a HTTP/1.1\r\nContent-Length: -1\r\n\r\nhello world", 400},
      {"length not a number", "PUT " + p + "/a HTTP/1.1\r\nContent-Length: abc\r\n\r\nhello world", 400},
      {"length past 64 bits", "PUT " + p + "/a HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\nhello world",
       400},
  };
  for (const Case& c : cases) {
    RawAnswer a = raw(c.bytes);
    EXPECT_EQ(a.status, c.status) << c.what;
  }
  // Index 5 is the over-limit body, sent again to check its message and content type.
  RawAnswer too_large = raw(cases[5].bytes);
  EXPECT_EQ(too_large.body, "File exceeds the 50 MB drive limit.");
  EXPECT_EQ(too_large.header("Content-Type"), "text/plain; charset=utf-8");
  // None of the cases reached a changing drive call.
  for (const std::string& call : drive_->calls()) {
    EXPECT_THAT(call, ::testing::Not(::testing::AnyOf(StartsWith("upload"), StartsWith("mkdir"), StartsWith("delete"),
                                                      StartsWith("move"))));
  }
  // "a" keeps its content: none of the rejected PUTs wrote it, including those with a length that
  // could not be read.
  EXPECT_EQ(drive_->content("a"), "kept");
  // Index 7 is the negative length.
  EXPECT_EQ(raw(cases[7].bytes).body, "invalid Content-Length");
}

// A client that connects and closes at once (the shell's watchdog does so
// every few seconds) sent no request: no warning. A request cut short still
// warns.
TEST_F(WebdavServerTest, PortCheckIsNoFailedRequest) {
  LogCapture logs;
  // Sends the given bytes, if any, then half-closes the write side so the server reads EOF. It
  // then drains until the server closes, so any warning is logged before the checks below.
  auto connect_and_close = [this](std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!bytes.empty()) {
      ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[512];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);  // the server has closed its side: it is done with this one
  };
  // Collects the text of every captured event at warn level or above.
  auto warnings = [&logs] {
    std::vector<std::string> out;
    for (const LogEvent& e : logs.events()) {
      if (e.level >= spdlog::level::warn) out.push_back(e.text);
    }
    return out;
  };
  connect_and_close("");
  connect_and_close("");
  EXPECT_THAT(warnings(), ::testing::IsEmpty());
  // A partial head followed by EOF yields exactly one warning.
  connect_and_close("GET /");
  EXPECT_THAT(warnings(), ::testing::ElementsAre("failed to read request: unexpected EOF while reading headers"));
}

// Captures what the process writes to standard error while alive.
class StderrCapture {
 public:
  // The original stderr descriptor is saved with dup before descriptor 2 is pointed at a temporary
  // file. file_ is declared before saved_, so the file exists before the redirect.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) { ::dup2(::fileno(file_), STDERR_FILENO); }
  ~StderrCapture() {
    // Stderr is restored before the file is closed, so descriptor 2 never points at a closed file.
    restore();
    std::fclose(file_);
  }
  std::string text() {
    // Restoring first stops further writes into the file; later output goes to the real stderr,
    // and another call rereads the same captured text from the start.
    restore();
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      // Setting saved_ to -1 makes restore safe to call more than once.
      saved_ = -1;
    }
  }
  std::FILE* file_;
  int saved_;
};

TEST_F(WebdavServerTest, TraceShowsRequestsAndAnswersButNotFileStreams) {
  drive_->add_file("a.pdf", "content");
  std::string trace;
  {
    // The variable is set to an empty value, and tracing still turns on.
    setenv("CORVANE_DRIVE_TRACE", "", 1);
    StderrCapture capture;
    request("PROPFIND", "a.pdf", "Depth: 0\r\n");
    request("GET", "a.pdf");
    // The text is read while the variable is still set, before tracing is switched off.
    trace = capture.text();
    unsetenv("CORVANE_DRIVE_TRACE");
  }
  const std::string target = server_->prefix() + "/a.pdf";
  // A request trace line holds the request line, then the request line again and each header line
  // joined by " | ".
  EXPECT_THAT(trace, HasSubstr("[drive] PROPFIND " + target + " HTTP/1.1 PROPFIND " + target +
                               " HTTP/1.1 | Host: 127.0.0.1 | Depth: 0 | \n"));
  EXPECT_THAT(trace, HasSubstr("[drive]   -> 207 Multi-Status Content-Type: application/xml; charset=utf-8 <?xml"));
  EXPECT_THAT(trace, HasSubstr("[drive] GET " + target));
  // The 200 file stream is not traced.
  EXPECT_THAT(trace, ::testing::Not(HasSubstr("-> 200")));

  // Without the variable nothing is traced.
  StderrCapture quiet;
  request("GET", "a.pdf");
  EXPECT_THAT(quiet.text(), ::testing::Not(HasSubstr("[drive]")));
}

TEST(WebdavServerDeadline, SlowRequestsGet408) {
  auto drive = std::make_shared<FakeBackend>();
  WebdavServer server(drive, std::chrono::milliseconds(300));
  // Empty text sends nothing, so the 300 ms deadline expires with no request read. The 18 in
  // Content-Length is the length of "Request timed out.".
  RawAnswer silent = exchange(server.port(), "");
  EXPECT_EQ(silent.status, 408);
  EXPECT_EQ(silent.body, "Request timed out.");
  EXPECT_EQ(silent.header("Content-Length"), "18");
  EXPECT_EQ(silent.header("Content-Type"), "text/plain; charset=utf-8");
}

// A connection to the server; `receive_buffer` bytes (0: the system's
// default) for the socket's receive buffer.
int connect_to(std::uint16_t port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The receive buffer is set before connect so it applies to this connection from the start.
  if (receive_buffer > 0) {
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT only records a failure, so the descriptor is returned even if connect failed.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Everything the server sends until it closes.
std::string receive_all(int fd) {
  std::string raw;
  char buffer[4096];
  // Reads until recv returns 0 when the server closes, or an error; the text is whole only if the
  // server closed.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  return raw;
}

// Sends the head and part of a PUT body, keeps the connection open and
// returns its socket.
int start_partial_put(std::uint16_t port, const std::string& prefix) {
  int fd = connect_to(port);
  // The request declares 100000 body bytes but sends only 5000, leaving the server waiting for the
  // other 95000.
  std::string text = "PUT " + prefix + "/slow.bin HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x');
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  return fd;
}

// Counts the entries directly in dir.
std::size_t files_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

TEST(WebdavServerDeadline, SlowUploadGets408AndLeavesNoSpoolFile) {
  auto drive = std::make_shared<FakeBackend>();
  // With the 400 ms deadline, receive_all blocks until the server gives up on the unfinished body
  // and closes.
  WebdavServer server(drive, std::chrono::milliseconds(400));
  int fd = start_partial_put(server.port(), server.prefix());
  std::string raw = receive_all(fd);
  ::close(fd);
  EXPECT_EQ(parse_answer(raw).status, 408);
  // The spool file of the abandoned upload is gone, and the drive saw no call.
  EXPECT_EQ(files_in(server.upload_dir()), 0u);
  EXPECT_TRUE(drive->calls().empty());
}

// An answer larger than the socket takes at once, to a client that starts
// reading late through a small receive buffer: what does not fit waits for
// room and the body arrives whole, after the head.
TEST_F(WebdavServerTest, LargeAnswerReachesAClientThatReadsLate) {
  std::string content(3 * 1024 * 1024, '\0');
  // Each byte depends on its position and on its 4096-byte block, so a lost or repeated block
  // changes the text. For example, i = 0 gives 'a' and i = 1 gives 'h'.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  drive_->add_file("big.bin", content);
  // A 4096-byte receive buffer, far below 3 MB, forces the server's writes to wait for room.
  int fd = connect_to(server_->port(), 4096);
  const std::string get = "GET " + server_->prefix() + "/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  // Reading starts late so the server has already filled the socket before anything is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RawAnswer answer = parse_answer(receive_all(fd));
  ::close(fd);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Length"), std::to_string(content.size()));
  // EXPECT_TRUE instead of EXPECT_EQ, so a failure prints only the body size rather than 3 MB of
  // text.
  EXPECT_TRUE(answer.body == content) << "body of " << answer.body.size() << " bytes differs";
}

TEST(WebdavServerLifecycle, StopDuringAnUploadLeavesNoSpoolFile) {
  auto drive = std::make_shared<FakeBackend>();
  WebdavServer server(drive);
  int fd = start_partial_put(server.port(), server.prefix());
  // The spool file exists once the body has started to arrive.
  for (int i = 0; i < 200 && files_in(server.upload_dir()) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(files_in(server.upload_dir()), 1u);
  // stop runs while the client still holds the connection with its body unfinished.
  server.stop();
  EXPECT_EQ(files_in(server.upload_dir()), 0u);
  ::close(fd);
}

TEST(WebdavServerLifecycle, StopClosesThePortAndBindFailureIsReported) {
  auto drive = std::make_shared<FakeBackend>();
  auto server = std::make_unique<WebdavServer>(drive);
  const std::uint16_t port = server->port();

  // A second server on the same port fails to bind and says so.
  LogCapture logs;
  // A second start aimed at the port already bound above. serve_webdav runs on this thread and
  // returns once binding fails.
  webdav::ServerStart start;
  start.mount_token = "t";
  start.backend = drive;
  start.port = port;
  start.stop = std::make_shared<webdav::StopState>();
  auto ready = start.ready.get_future();
  webdav::serve_webdav(std::move(start));
  // The readiness future holds an error instead of a bound port.
  auto bound = ready.get();
  ASSERT_FALSE(bound.has_value());
  bool logged = false;
  for (const auto& e : logs.events()) {
    // The bind failure is logged with the address and port it tried.
    logged |= e.text.starts_with(fmt::format("WebDAV server failed to bind 127.0.0.1:{}: ", port));
  }
  EXPECT_TRUE(logged);

  server->stop();
  // After stop nothing listens on the port any more, so exchange throws.
  EXPECT_THROW(exchange(port, "GET / HTTP/1.1\r\n\r\n"), std::runtime_error);
}

}  // namespace
}  // namespace drive_core::testing
