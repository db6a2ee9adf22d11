// The WebDAV server's decisions as values, without a socket: the request
// line, where a request goes, the preconditions and refusals of the changing
// methods, and the answers drive results turn into.
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "webdav/answer.hpp"
#include "webdav/local_only_handler.hpp"
#include "webdav/method_rules.hpp"
#include "webdav/multistatus.hpp"
#include "webdav/routing.hpp"

namespace drive_core::webdav {
namespace {

// The mount prefix that every routing and move case is checked against. Targets such as
// "/drive/3f" or "/drive/3f2aX/Jobs" share its first characters but not its whole segment, and
// they must still be refused.
constexpr std::string_view kPrefix = "/drive/3f2a";
// Body of the offline refusal. It appears as-is in kOffline, which both the write guard and the
// offline local move must return.
constexpr std::string_view kOfflineText = "Offline copies are read-only. Reconnect before changing files.";
// Header lines are compared as whole strings, so these must match the answers' headers to the
// byte, charset included.
constexpr std::string_view kXml = "Content-Type: application/xml; charset=utf-8";
constexpr std::string_view kText = "Content-Type: text/plain; charset=utf-8";

// An answer as the connection would write it.
struct Shape {
  // Numeric status and reason phrase are compared separately, so both must be given for every
  // expected answer.
  std::uint16_t status;
  std::string_view reason;
  // Left empty, headers and body expect an answer that has none of them.
  std::string_view headers = {};
  std::string_view body = {};
  // True only in the HEAD cases below. Their headers already carry a Content-Length while the body
  // stays empty.
  bool own_length = false;
};

// Presence is asserted first, so the later dereferences run only when both sides hold a value. If
// the answer is present but unwanted, its status is streamed; otherwise 0 is streamed. The file
// check requires every decision here to answer from memory, never by streaming a file.
void expect_answer(const std::optional<Answer>& answer, const std::optional<Shape>& want) {
  ASSERT_EQ(answer.has_value(), want.has_value()) << (answer ? answer->status() : 0);
  if (!want) return;
  EXPECT_EQ(answer->status(), want->status);
  EXPECT_EQ(answer->reason(), want->reason);
  EXPECT_EQ(answer->headers(), want->headers);
  EXPECT_EQ(answer->body(), want->body);
  EXPECT_EQ(answer->own_length(), want->own_length);
  EXPECT_EQ(answer->file(), nullptr);
}

// Retry-After of 10 comes with every offline refusal. Routing, the write guard and local moves all
// share this one shape.
const Shape kOffline{503, "Service Unavailable", "Retry-After: 10", kOfflineText};

// The etag and size are optional so the cases can cover entries without a tag and with an unknown
// or negative size. Both the name and the path stay fixed.
api::DriveNode file_node(std::optional<std::string> etag, std::optional<std::int64_t> size = 10) {
  api::DriveNode node;
  node.name = "plan.dxf";
  node.path = "Jobs/plan.dxf";
  node.type = "file";
  node.size = size;
  node.etag = std::move(etag);
  return node;
}

// Only the first line is read. Leading spaces and tabs are skipped, runs of whitespace separate
// the words, and words after the target are dropped. A missing method becomes GET and a missing
// target becomes "/".
TEST(RequestLine, FirstTwoWordsWithDefaults) {
  struct Case {
    std::string_view head;
    RequestLine want;
  };
  // In the MOVE case the target stays "/", even though a path appears in the Destination header.
  // Later lines never supply the target.
  const Case cases[] = {
      {"GET /drive/3f2a/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", {"GET", "/drive/3f2a/a.txt"}},
      {" \tPROPFIND   /drive/3f2a/\tHTTP/1.1\r\n\r\n", {"PROPFIND", "/drive/3f2a/"}},
      {"MOVE\r\nDestination: /drive/3f2a/b\r\n\r\n", {"MOVE", "/"}},
      {"\r\nHost: x\r\n\r\n", {"GET", "/"}},
      {"", {"GET", "/"}},
      {"PUT /a b c", {"PUT", "/a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_request_line(c.head), c.want) << c.head;
}

// Matching is exact and case-sensitive, so "get" is Other. COPY and the empty name also fall to
// Other, which routing later answers with 405 inside the mount.
TEST(Routing, MethodNamesAreExact) {
  EXPECT_EQ(method_named("PROPFIND"), Method::Propfind);
  EXPECT_EQ(method_named("PROPPATCH"), Method::Proppatch);
  EXPECT_EQ(method_named("UNLOCK"), Method::Unlock);
  EXPECT_EQ(method_named("get"), Method::Other);
  EXPECT_EQ(method_named("COPY"), Method::Other);
  EXPECT_EQ(method_named(""), Method::Other);
}

TEST(Routing, EachTargetGoesToItsAnswerer) {
  using Kind = Route::Kind;
  struct Case {
    std::string_view method;
    std::string_view target;
    Kind kind;
    std::optional<Shape> answer;  // Answered, but the server root's body
    std::string_view path;        // LocalOnly and Drive
  };
  // The capabilities answer carries kCapabilities as its headers and has no body.
  const Shape capabilities{200, "OK", kCapabilities};
  const Shape not_found{404, "Not Found"};
  const Shape server_root{207, "Multi-Status", kXml};
  // A target is inside the mount only on a whole-segment match of kPrefix. A path that climbs out
  // with ".." is answered 404 rather than resolved. Percent escapes are decoded and a trailing
  // slash is dropped, so "Jobs/" routes as "Jobs".
  const Case cases[] = {
      // OPTIONS answers anywhere, inside the mount or not.
      {"OPTIONS", "/drive/3f2a/Jobs", Kind::Answered, capabilities, ""},
      {"OPTIONS", "/elsewhere", Kind::Answered, capabilities, ""},
      {"OPTIONS", "/drive/3f2a/~$plan.docx", Kind::Answered, capabilities, ""},
      // Outside the mount: folders above it list the server root to a
      // PROPFIND, everything else is not found.
      {"PROPFIND", "/", Kind::Answered, server_root, ""},
      {"PROPFIND", "/drive/", Kind::Answered, server_root, ""},
      {"GET", "/", Kind::Answered, not_found, ""},
      {"PROPFIND", "/drive/3f", Kind::Answered, not_found, ""},
      {"PROPFIND", "/drive/3f2aX/Jobs", Kind::Answered, not_found, ""},
      {"PROPFIND", "/drive/other/", Kind::Answered, not_found, ""},
      {"GET", "/drive/3f2a/Jobs/../../x", Kind::Answered, not_found, ""},
      {"BREW", "/elsewhere", Kind::Answered, not_found, ""},
      // Local-only names stay on this computer, except for the lock table's methods.
      {"GET", "/drive/3f2a/Jobs/~$plan.docx", Kind::LocalOnly, std::nullopt, "Jobs/~$plan.docx"},
      {"PUT", "/drive/3f2a/Thumbs.db", Kind::LocalOnly, std::nullopt, "Thumbs.db"},
      {"PROPPATCH", "/drive/3f2a/desktop.ini", Kind::LocalOnly, std::nullopt, "desktop.ini"},
      {"BREW", "/drive/3f2a/.DS_Store", Kind::LocalOnly, std::nullopt, ".DS_Store"},
      {"LOCK", "/drive/3f2a/Jobs/~$plan.docx", Kind::Drive, std::nullopt, "Jobs/~$plan.docx"},
      {"UNLOCK", "/drive/3f2a/desktop.ini", Kind::Drive, std::nullopt, "desktop.ini"},
      // The drive's own names.
      {"GET", "/drive/3f2a/Jobs/plan%20b.dxf", Kind::Drive, std::nullopt, "Jobs/plan b.dxf"},
      {"MKCOL", "/drive/3f2a/Jobs/", Kind::Drive, std::nullopt, "Jobs"},
      {"PROPFIND", "/drive/3f2a", Kind::Drive, std::nullopt, ""},
      {"BREW", "/drive/3f2a/Jobs", Kind::Answered, Shape{405, "Method Not Allowed"}, ""},
      {"get", "/drive/3f2a/Jobs", Kind::Answered, Shape{405, "Method Not Allowed"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    // Listed lets PROPFIND on "/" and "/drive/" answer with the server root's multistatus. The
    // Hidden test below shows the other setting.
    Route route = route_request(method_named(c.method), c.target, kPrefix, FoldersAboveMount::Listed);
    ASSERT_EQ(route.kind, c.kind);
    if (c.kind != Kind::Answered) {
      EXPECT_FALSE(route.answer.has_value());
      EXPECT_EQ(route.path.path, c.path);
      continue;
    }
    std::optional<Shape> want = c.answer;
    // Declared outside the branch because Shape holds a string_view into it. The string must stay
    // alive until expect_answer has compared the body.
    std::string root_body;
    // The root's multistatus body depends on the requested target, so it is built here from the
    // same target rather than written into the case.
    if (want->status == 207) {
      root_body = server_root_multistatus(c.target);
      want->body = root_body;
    }
    expect_answer(route.answer, want);
  }
}

// Where the folders above the mount are hidden (GVfs would otherwise make
// the server root the mount): nothing outside the mount answers but
// OPTIONS, and the drive itself is routed as before.
TEST(Routing, HiddenFoldersAboveTheMountAreNotFound) {
  using Kind = Route::Kind;
  struct Case {
    std::string_view method;
    std::string_view target;
    Kind kind;
    std::optional<Shape> answer;
  };
  const Shape not_found{404, "Not Found"};
  // An empty target and one with a query string are treated like the folders above the mount. Both
  // get 404 when hidden, while the mount itself still routes to the drive.
  const Case cases[] = {
      {"PROPFIND", "/", Kind::Answered, not_found},
      {"PROPFIND", "", Kind::Answered, not_found},
      {"PROPFIND", "/drive", Kind::Answered, not_found},
      {"PROPFIND", "/drive/", Kind::Answered, not_found},
      {"PROPFIND", "/drive?x=1", Kind::Answered, not_found},
      {"OPTIONS", "/", Kind::Answered, Shape{200, "OK", kCapabilities}},
      {"PROPFIND", "/drive/3f2a", Kind::Drive, std::nullopt},
      {"PROPFIND", "/drive/3f2a/", Kind::Drive, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Route route = route_request(method_named(c.method), c.target, kPrefix, FoldersAboveMount::Hidden);
    ASSERT_EQ(route.kind, c.kind);
    if (c.kind == Kind::Answered) expect_answer(route.answer, c.answer);
  }
}

// Being offline is checked before write permission. That is why an offline request without
// permission still gets 503 and never 423.
TEST(MethodRules, WriteGuardRefusesOfflineFirstThenLocked) {
  struct Case {
    bool online;
    bool may_write;
    std::optional<Shape> want;
  };
  const Case cases[] = {
      {false, true, kOffline},
      {false, false, kOffline},
      {true, false, Shape{423, "Locked"}},
      {true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "online " << c.online << " may_write " << c.may_write);
    expect_answer(write_guard_answer(c.online, c.may_write), c.want);
  }
}

// A missing header always allows. "*" allows any existing entry, even one without an etag, but
// never a missing one. Quotes are stripped, even doubled ones, and the tag is compared exactly. A
// weak "W/" tag, an empty header, or an entry without an etag never matches.
TEST(MethodRules, IfMatchAgainstTheEntry) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<api::DriveNode> node;
    bool allows;
  };
  const std::optional<api::DriveNode> none;
  const Case cases[] = {
      {std::nullopt, none, true},
      {std::nullopt, file_node("e1"), true},
      {"*", file_node("e1"), true},
      {"*", file_node(std::nullopt), true},
      {"\"*\"", file_node("e1"), true},
      {"*", none, false},
      {"\"e1\"", file_node("e1"), true},
      {"e1", file_node("e1"), true},
      {"\"\"e1\"\"", file_node("e1"), true},
      {"\"e2\"", file_node("e1"), false},
      {"W/\"e1\"", file_node("e1"), false},
      {"\"e1\"", file_node(std::nullopt), false},
      {"\"e1\"", none, false},
      {"", file_node(std::nullopt), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(if_match_allows(c.header, c.node), c.allows)
        << c.header.value_or("(none)") << " against " << (c.node ? c.node->etag.value_or("(no etag)") : "(no entry)");
  }
}

// Destination may be a full URL or a bare path, and only its path after the prefix is kept. Paths
// outside the mount, paths that climb out, and local-only names are refused with 403. The mount
// root itself is refused with 400. Only "F" or "f" in Overwrite turns an existing destination into
// 412, so "false" still replaces.
TEST(MethodRules, MoveDestinationAndOverwrite) {
  struct Case {
    std::optional<std::string_view> destination;
    std::optional<std::string_view> overwrite;
    std::uint16_t refused;        // 0: the move goes on
    std::string_view path;        // when it goes on
    std::uint16_t when_existing;  // 0: an existing destination is replaced
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/drive/3f2a/Jobs/new.dxf", std::nullopt, 0, "Jobs/new.dxf", 0},
      {"/drive/3f2a/Jobs/new%20b.dxf", "T", 0, "Jobs/new b.dxf", 0},
      {"http://127.0.0.1:8080/drive/3f2a/Archive/", "F", 0, "Archive", 412},
      {"http://127.0.0.1:8080/drive/3f2a/Archive", "f", 0, "Archive", 412},
      {"http://127.0.0.1:8080/drive/3f2a/Archive", "false", 0, "Archive", 0},
      {"http://127.0.0.1:8080/elsewhere/new.dxf", "F", 403, "", 0},
      {"http://127.0.0.1:8080/drive/3f2aX/new.dxf", std::nullopt, 403, "", 0},
      {"http://127.0.0.1:8080/drive/3f2a/a/../../b", std::nullopt, 403, "", 0},
      {"http://127.0.0.1:8080/drive/3f2a/", std::nullopt, 400, "", 0},
      {"/drive/3f2a", "F", 400, "", 0},
      {"http://127.0.0.1:8080/drive/3f2a/Jobs/~$new.docx", std::nullopt, 403, "", 0},
      {"/drive/3f2a/Thumbs.db", "F", 403, "", 0},
  };
  for (const Case& c : cases) {
    // The dereference holds because every case here has a Destination. The missing one is covered
    // in its own test below.
    SCOPED_TRACE(std::string(*c.destination) + " Overwrite " + std::string(c.overwrite.value_or("(none)")));
    Result<MovePlan> plan = plan_move(c.destination, c.overwrite, kPrefix);
    // Refusals are still a successful plan, carried in its refused field with no headers. Only an
    // unusable request comes back as an error.
    ASSERT_TRUE(plan.has_value()) << plan.error().chain();
    if (c.refused != 0) {
      ASSERT_TRUE(plan->refused.has_value());
      EXPECT_EQ(plan->refused->status(), c.refused);
      EXPECT_EQ(plan->refused->headers(), "");
      continue;
    }
    ASSERT_FALSE(plan->refused.has_value()) << plan->refused->status();
    EXPECT_EQ(plan->destination.path, c.path);
    // With no existing destination, Overwrite never blocks a planned move, whatever its value.
    expect_answer(overwrite_answer(*plan, /*destination_exists=*/false), std::nullopt);
    std::optional<Shape> existing;
    if (c.when_existing != 0) existing = Shape{c.when_existing, "Precondition Failed"};
    expect_answer(overwrite_answer(*plan, /*destination_exists=*/true), existing);
  }
}

// Without a Destination there is nothing to answer from. The plan fails with ErrorKind::Other, and
// the caller must turn that error into a response.
TEST(MethodRules, MoveWithoutDestinationIsAnErrorNotAnAnswer) {
  Result<MovePlan> plan = plan_move(std::nullopt, "F", kPrefix);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind(), ErrorKind::Other);
}

// Only "0" stops the listing, after surrounding whitespace is trimmed. "00", an empty value and a
// missing header all list children.
TEST(MethodRules, DepthZeroAloneListsNoChildren) {
  struct Case {
    std::optional<std::string_view> depth;
    bool lists;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"1", true}, {"infinity", true}, {"00", true}, {"", true}, {"0", false}, {" 0\t", false},
  };
  for (const Case& c : cases) EXPECT_EQ(lists_children(c.depth), c.lists) << c.depth.value_or("(none)");
}

// A Stale error gives 412 even when it is wrapped in a context, and its body is then the outermost
// message. Any other kind gives 409. head_answer quotes the etag, and it writes Content-Length 0
// when the size is unknown or negative, for example -7.
TEST(MethodRules, AnswersOfDriveResults) {
  struct Case {
    std::string_view name;
    Answer answer;
    Shape want;
  };
  // Not const, because each Answer is moved out once in the loop below.
  Case cases[] = {
      {"stale upload",
       upload_failed_answer(Error(ErrorKind::Stale, "changed on the service")),
       {412, "Precondition Failed", kText, "changed on the service"}},
      {"stale cause under a context",
       upload_failed_answer(Error(ErrorKind::Stale, "etag").context("upload plan.dxf")),
       {412, "Precondition Failed", kText, "upload plan.dxf"}},
      {"other upload failure",
       upload_failed_answer(Error(ErrorKind::Http, "connection reset")),
       {409, "Conflict", kText, "connection reset"}},
      {"head with etag", head_answer(file_node("e1", 42)), {200, "OK", "Content-Length: 42\r\nETag: \"e1\"", "", true}},
      {"head of unknown size",
       head_answer(file_node(std::nullopt, std::nullopt)),
       {200, "OK", "Content-Length: 0", "", true}},
      {"head of negative size", head_answer(file_node(std::nullopt, -7)), {200, "OK", "Content-Length: 0", "", true}},
      {"local move offline", local_move_answer({LocalMoveResult::Kind::Offline, std::nullopt}), kOffline},
      {"local move upload failed",
       local_move_answer({LocalMoveResult::Kind::UploadFailed, Error(ErrorKind::Http, "service down")}),
       {409, "Conflict", kText, "service down"}},
      {"local move done", local_move_answer({LocalMoveResult::Kind::Moved, std::nullopt}), {201, "Created"}},
      {"local move without source",
       local_move_answer({LocalMoveResult::Kind::NotFound, std::nullopt}),
       {404, "Not Found"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The move empties c.answer, so each case can be checked only once.
    expect_answer(std::optional<Answer>(std::move(c.answer)), c.want);
  }
}

}  // namespace
}  // namespace drive_core::webdav
