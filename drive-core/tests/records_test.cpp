// The cloud API's records, the reply envelope rules and the small readers
// and encoders of the API client.
#include <gtest/gtest.h>

#include "api/canonical_node.hpp"
#include "api/client.hpp"
#include "api/http_status.hpp"
#include "api/mime.hpp"
#include "api/records.hpp"
#include "api/replies.hpp"
#include "api/url.hpp"

namespace drive_core::api {
namespace {

// A minimal node with only the three required fields, name, path and type; the tree tests join
// copies of it with commas to build a page.
const std::string kNode = R"({"name":"a.pdf","path":"Jobs/a.pdf","type":"file"})";

// Wraps comma-joined node texts into a successful tree envelope for the path "Jobs". The page
// numbers, total of 3 and has_more false are fixed whatever nodes are passed in.
std::string tree_with(const std::string& nodes) {
  return R"({"success":true,"data":{"path":"Jobs","nodes":[)" + nodes +
         R"(],"page":1,"per_page":100,"total":3,"has_more":false}})";
}

// Three good entries read as a page of 3. Replacing the third with an entry that lacks "type"
// fails the whole parse instead of dropping that entry, and the error text names the missing
// field.
TEST(TreeReply, OneBadEntryFailsTheWholePage) {
  auto good = parse_api_envelope<TreeResponse>(tree_with(kNode + "," + kNode + "," + kNode));
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(good->data->nodes.size(), 3u);

  auto bad = parse_api_envelope<TreeResponse>(tree_with(kNode + "," + kNode + R"(,{"name":"c","path":"Jobs/c"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("missing field `type`"), std::string::npos) << bad.error().message();
}

// One entry with a field replaced, read inside a resolve reply.
struct NodeCase {
  // Label printed with a failing case.
  const char* what;
  // Raw text placed as the envelope's data.
  std::string node;
  // Whether the envelope is expected to read.
  bool ok;
};

// The cases pin down the record reader. Size must be a plain integer within int64, so 0 and -42
// read but 12.0, 1e3 and 2^63 fail. Optional fields take null, while required ones do not. Keys
// match case-sensitively. A repeated declared key fails, but repeated or deeply nested undeclared
// keys are skipped. The array form needs exactly eleven positional values: ten or twelve fail.
TEST(NodeReply, FieldFormsAreStrict) {
  const NodeCase cases[] = {
      {"size zero", R"({"name":"a","path":"a","type":"file","size":0})", true},
      {"negative size", R"({"name":"a","path":"a","type":"file","size":-42})", true},
      {"size 12.0", R"({"name":"a","path":"a","type":"file","size":12.0})", false},
      {"size 1e3", R"({"name":"a","path":"a","type":"file","size":1e3})", false},
      {"size beyond i64", R"({"name":"a","path":"a","type":"file","size":9223372036854775808})", false},
      {"numeric entity id", R"({"name":"a","path":"a","type":"file","entity_id":7})", false},
      {"null optional", R"({"name":"a","path":"a","type":"file","etag":null})", true},
      {"null required", R"({"name":"a","path":null,"type":"file"})", false},
      {"key case matters", R"({"Name":"a","path":"a","type":"file"})", false},
      {"declared key twice", R"({"name":"a","path":"a","type":"file","etag":"1","etag":"2"})", false},
      {"undeclared key twice", R"({"name":"a","path":"a","type":"file","x":1,"x":2})", true},
      {"undeclared nested values",
       R"({"name":"a","extra":{"deep":[{"k":[1,2,{"z":null}]}]},"path":"a","type":"file","more":[[]]})", true},
      {"array form", R"(["a","a","file",null,null,null,null,5,null,null,null])", true},
      {"array form too short", R"(["a","a","file",null,null,null,null,5,null,null])", false},
      {"array form too long", R"(["a","a","file",null,null,null,null,5,null,null,null,null])", false},
      {"text as number", R"({"name":1,"path":"a","type":"file"})", false},
      {"a list, not a node", R"("a")", false},
  };
  // Each case is wrapped in a success envelope. On failure the error message follows the label in
  // the test output.
  for (const NodeCase& c : cases) {
    auto r = parse_api_envelope<DriveNode>(R"({"success":true,"data":)" + c.node + "}");
    EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : ": " + r.error().message());
  }
}

// Envelope rules. Success must be a boolean given exactly once. Message must be text. Data must be
// null or read as the requested type, so {} and [] fail for a node. The array form is [success,
// message, data]. Trailing whitespace after the object is allowed, other trailing text is not.
TEST(Envelope, FieldRules) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"success as text", R"({"success":"true"})", false},
      {"success missing", R"({"message":"x"})", false},
      {"only success", R"({"success":false})", true},
      {"empty object as typed data", R"({"success":false,"message":"no","data":{}})", false},
      {"empty list as typed data", R"({"success":false,"message":"no","data":[]})", false},
      {"null data", R"({"success":false,"message":"no","data":null})", true},
      {"message as object", R"({"success":false,"message":{"t":"x"}})", false},
      {"message as list", R"({"success":false,"message":["x"]})", false},
      {"success twice", R"({"success":true,"success":false})", false},
      {"array form", R"([false,"no",null])", true},
      {"trailing text", R"({"success":false} x)", false},
      {"trailing blanks", "{\"success\":false} \r\n\t", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_api_envelope<DriveNode>(c.text).has_value(), c.ok) << c.what;
  }
}

// A null cursor and a missing cursor both give an empty optional. Nodes must be a list, so null
// there fails even though an empty list reads.
TEST(ChangesReply, CursorNullAndMissingReadTheSame) {
  auto with_null =
      parse_api_envelope<ChangesResponse>(R"({"success":true,"data":{"nodes":[],"cursor":null,"has_more":false}})");
  auto missing = parse_api_envelope<ChangesResponse>(R"({"success":true,"data":{"nodes":[],"has_more":true}})");
  ASSERT_TRUE(with_null.has_value());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(with_null->data->cursor.has_value());
  EXPECT_FALSE(missing->data->cursor.has_value());
  EXPECT_TRUE(missing->data->nodes.empty());
  EXPECT_FALSE(
      parse_api_envelope<ChangesResponse>(R"({"success":true,"data":{"nodes":null,"has_more":true}})").has_value());
}

// 100,000 levels in 200 KB: every reply type reads it without recursing,
// as an error where the depth is kept and as skipped text elsewhere.
TEST(DeepReplies, AreReadWithoutRecursion) {
  // 100,000 opening brackets then 100,000 closing ones: 200,000 bytes of nested arrays.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The same depth built from objects: each level opens with {"a": and the innermost value is 1.
  const std::string deep_objects = [] {
    std::string out;
    for (int i = 0; i < 100'000; ++i) out += R"({"a":)";
    return out + "1" + std::string(100'000, '}');
  }();
  for (const std::string& nested : {deep, deep_objects}) {
    // as_data puts the nesting where the reader keeps the depth. beside puts it under the unknown
    // key "skip", which is skipped while data stays null.
    const std::string as_data = R"({"success":true,"data":)" + nested + "}";
    const std::string beside = R"({"success":true,"skip":)" + nested + R"(,"data":null})";
    // Nesting in data fails for every reply type, including the untyped one.
    EXPECT_FALSE(parse_api_envelope<nlohmann::json>(as_data).has_value());
    EXPECT_FALSE(parse_api_envelope<DriveNode>(as_data).has_value());
    EXPECT_FALSE(parse_api_envelope<TreeResponse>(as_data).has_value());
    EXPECT_FALSE(parse_api_envelope<ChangesResponse>(as_data).has_value());
    // An unknown member of a record is skipped, however deep.
    (void)parse_api_envelope<DriveNode>(R"({"success":true,"data":{"name":"a","x":)" + nested + "}}");
    // Nesting beside the data is skipped, so the untyped reply reads with null data.
    EXPECT_TRUE(parse_api_envelope<nlohmann::json>(beside).has_value());
    // The bare nesting is not an envelope at all, so it fails.
    EXPECT_FALSE(parse_api_envelope<nlohmann::json>(nested).has_value());
  }
}

// Counting the envelope as level 1, a payload of 126 arrays makes 127 levels and reads, while 127
// arrays make 128 and fail. The error text contains "recursion limit".
TEST(UntypedReply, NestingLimitCountsTheEnvelope) {
  // The envelope is level 1; a payload of n nested arrays brings it to n + 1.
  const auto reply = [](int payload_levels) {
    return R"({"success":true,"data":)" + std::string(payload_levels, '[') + std::string(payload_levels, ']') + "}";
  };
  EXPECT_TRUE(parse_api_envelope<nlohmann::json>(reply(126)).has_value());
  auto deep = parse_api_envelope<nlohmann::json>(reply(127));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message().find("recursion limit"), std::string::npos);
  // Skipped values have no such limit.
  EXPECT_TRUE(parse_api_envelope<nlohmann::json>(R"({"success":true,"skip":)" + std::string(5000, '[') +
                                                 std::string(5000, ']') + "}")
                  .has_value());
}

// to_json writes all eleven keys in a fixed order, with each unset optional written as null.
// Reading that text back gives a node equal to the original.
TEST(DriveNodeJson, MinimalNodeWritesElevenKeysAndReadsBack) {
  DriveNode n{.name = "a", .path = "Jobs/a", .type = "file"};
  auto text = n.to_json();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"name":"a","path":"Jobs/a","type":"file","entity_type":null,"entity_id":null,)"
                   R"("scope":null,"mime_type":null,"size":null,"etag":null,"updated_at":null,"created_at":null})");
  auto back = DriveNode::from_json_value(nlohmann::json::parse(*text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, n);
}

TEST(DriveNodeJson, EscapesExactlyTheRequiredCharacters) {
  DriveNode n{.name = "q\"t\t\xC3\xA9\\\x01\x1F\x7F\b\f\n\r", .path = "A/B", .type = "folder"};
  n.size = -7;
  n.etag = "e";
  auto text = n.to_json();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("name":"q\"t\t)"
                       "\xC3\xA9"
                       R"(\\\u0001\u001f)"
                       "\x7F"
                       R"(\b\f\n\r")"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("path":"A/B")"), std::string::npos);
  EXPECT_NE(text->find(R"("size":-7,"etag":"e")"), std::string::npos);
  auto back = DriveNode::from_json_value(nlohmann::json::parse(*text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, n);
}

// from_json_value works on an already-parsed value, so it sees only the last of a duplicated key
// and accepts it, unlike the envelope reader. It still needs type, an integral size and an object
// or eleven-item array: a bare number fails.
TEST(DriveNodeJson, StoredEntryRules) {
  // A parsed value keeps the last of a repeated key, so the stored entry reads.
  auto dup = DriveNode::from_json_value(
      nlohmann::json::parse(R"({"name":"a","path":"a","type":"file","etag":"1","etag":"2"})"));
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->etag, "2");
  EXPECT_TRUE(
      DriveNode::from_json_value(nlohmann::json::parse(R"(["a","a","file",null,null,null,null,5,null,null,null])"))
          .has_value());
  EXPECT_FALSE(DriveNode::from_json_value(nlohmann::json::parse(R"({"name":"a","path":"a"})")).has_value());
  EXPECT_FALSE(DriveNode::from_json_value(nlohmann::json::parse(R"({"name":"a","path":"a","type":"file","size":1.5})"))
                   .has_value());
  EXPECT_FALSE(
      DriveNode::from_json_value(nlohmann::json::parse(R"({"name":"a","path":"a","type":"file","size":{"x":1}})"))
          .has_value());
  EXPECT_FALSE(DriveNode::from_json_value(nlohmann::json(42)).has_value());
}

// decode_api_reply takes success from the body's flag, not the HTTP status: a 500 with success
// true reads, and a 200 with success false fails. The status appears only in messages. A refusal
// with no message gives "API error". Unparsable bodies are quoted after the status text, cut to
// 200 characters.
TEST(DecodeApiReply, StatusServesOnlyTheMessages) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    // An empty error means the case expects success, except the "empty message kept" case.
    std::string error;  // empty: success
  };
  const std::string long_text(300, 'x');
  std::string multibyte;
  for (int i = 0; i < 300; ++i) multibyte += "\xC3\xA9";
  const Case cases[] = {
      {"500 but success", 500, R"({"success":true,"data":)" + kNode + "}", ""},
      {"200 but refused", 200, R"({"success":false,"message":"quota exceeded"})", "quota exceeded"},
      {"empty message kept", 200, R"({"success":false,"message":""})", ""},
      {"refused without message", 403, R"({"success":false})", "API error"},
      {"success without data", 200, R"({"success":true,"data":null})", "missing data (status 200 OK)"},
      {"plain text", 500, "Internal error", "API returned invalid JSON (500 Internal Server Error): Internal error"},
      {"unknown status", 599, "x", "API returned invalid JSON (599 <unknown status code>): x"},
      {"long body cut", 502, long_text, "API returned invalid JSON (502 Bad Gateway): " + std::string(200, 'x')},
  };
  for (const Case& c : cases) {
    auto r = decode_api_reply<DriveNode>(c.status, c.body);
    // "empty message kept" is a refusal whose message is empty. It is routed to the failure branch
    // so the empty message is compared as given rather than replaced by "API error".
    if (c.error.empty() && std::string(c.what) != "empty message kept") {
      EXPECT_TRUE(r.has_value()) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
  // 300 two-byte characters make 600 bytes. The excerpt keeps 200 é, which is 400 bytes, so the
  // cut counts characters and never splits one.
  auto cut = decode_api_reply<DriveNode>(500, multibyte);
  ASSERT_FALSE(cut.has_value());
  std::string expected = "API returned invalid JSON (500 Internal Server Error): ";
  for (int i = 0; i < 200; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(cut.error().message(), expected);
  // Malformed bytes are replaced before reading, never thrown.
  auto lossy = decode_api_reply<DriveNode>(500, "\xFF");
  ASSERT_FALSE(lossy.has_value());
  EXPECT_EQ(lossy.error().message(), "API returned invalid JSON (500 Internal Server Error): \xEF\xBF\xBD");
}

// login_company_id takes user.company.id when it is text. If that id is not text or company is
// null, it falls back to user.current_company_id, which must also be text. A non-object user or a
// top-level list gives the no-company error.
TEST(SignInReaders, CompanyIdAndExcerpts) {
  struct Case {
    std::string data;
    std::string id;  // empty: error
  };
  const Case cases[] = {
      {R"({"user":{"company":{"id":"c1"},"current_company_id":"c2"}})", "c1"},
      {R"({"user":{"company":{"id":7},"current_company_id":"c2"}})", "c2"},
      {R"({"user":{"company":null,"current_company_id":"c3"}})", "c3"},
      {R"({"user":{"current_company_id":5}})", ""},
      {R"({"user":"c"})", ""},
      {R"([])", ""},
  };
  for (const Case& c : cases) {
    auto r = login_company_id(nlohmann::json::parse(c.data));
    if (c.id.empty()) {
      ASSERT_FALSE(r.has_value()) << c.data;
      EXPECT_EQ(r.error().message(),
                "no company linked to this account \u2014 use the main app to join or create a company first");
    } else {
      EXPECT_EQ(r.value_or("?"), c.id) << c.data;
    }
  }
  // An empty company id is returned as it is, not treated as missing.
  EXPECT_EQ(login_company_id(nlohmann::json::parse(R"({"user":{"company":{"id":""}}})")).value_or("?"), "");
  // Pairing and poll error excerpts are cut at 200 characters as well: 250 'p' become 200.
  EXPECT_EQ(invalid_pairing_response_error("<html>").message(), "invalid pairing response: <html>");
  EXPECT_EQ(invalid_poll_response_error(std::string(250, 'p')).message(),
            "invalid poll response: " + std::string(200, 'p'));
}

// Entity types match exactly, so "Project_file" is unsupported. project_file maps to
// files/<id>/content and company_media to media/<id>/content, with a per-type message when the id
// is missing. The id is percent-encoded as a path segment, so "../x?y" cannot add path levels or a
// query.
TEST(ContentEndpoint, ByEntityType) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> id;
    std::string result;
    bool ok;
  };
  const Case cases[] = {
      {"project_file", "f1", "files/f1/content", true},
      {"company_media", "m1", "media/m1/content", true},
      {"project_file", std::nullopt, "missing file id", false},
      {"company_media", std::nullopt, "missing media id", false},
      {"Project_file", "f1", "unsupported entity type", false},
      {std::nullopt, "f1", "unsupported entity type", false},
      {"project_file", "../x?y", "files/%2E%2E%2Fx%3Fy/content", true},
  };
  for (const Case& c : cases) {
    DriveNode n{.name = "a", .path = "a", .type = "file"};
    n.entity_type = c.type;
    n.entity_id = c.id;
    auto r = content_endpoint(n);
    EXPECT_EQ(r.has_value(), c.ok);
    // The compared text is the endpoint path on success and the error message on failure.
    EXPECT_EQ(r ? *r : r.error().message(), c.result);
  }
}

TEST(Encoding, QueryPathSegmentStatusAndContentType) {
  // form_encode turns a space into +. It keeps letters, digits, *, -, . and _, and encodes / & +
  // and ~. Non-ASCII characters go out as their UTF-8 bytes, such as é to %C3%A9.
  EXPECT_EQ(form_encode("Jobs/Smith & Co/é 1+1*-._~"), "Jobs%2FSmith+%26+Co%2F%C3%A9+1%2B1*-._%7E");
  // Pairs are joined with & in the given order, each side form-encoded.
  EXPECT_EQ(encode_query({{"path", "a b"}, {"page", "2"}}), "path=a+b&page=2");
  // A path segment encodes a space as %20, not +, and also encodes "." as well as / ? and #.
  EXPECT_EQ(encode_path_segment("c/1 ?#."), "c%2F1%20%3F%23%2E");
  // The phrases registered for HTTP; 418 was never registered.
  const std::pair<int, std::string_view> statuses[] = {
      {502, "502 Bad Gateway"}, {299, "299 <unknown status code>"}, {203, "203 Non-Authoritative Information"},
      {425, "425 Too Early"},   {418, "418 <unknown status code>"}, {413, "413 Payload Too Large"},
  };
  // status_text writes the code and then its phrase, or "<unknown status code>" for codes without
  // a phrase, such as 299 and 418.
  for (const auto& [code, text] : statuses) EXPECT_EQ(status_text(code), text);
  // Extensions match without regard to case, and only the last path component counts. A name with
  // no extension, an unknown one, or only a leading dot gets application/octet-stream.
  EXPECT_EQ(guess_content_type("a/b.PDF"), "application/pdf");
  EXPECT_EQ(guess_content_type("drawing.dxf"), "image/vnd.dxf");
  EXPECT_EQ(guess_content_type("corvane-drive-upload-1234"), "application/octet-stream");
  EXPECT_EQ(guess_content_type("x.unknownext"), "application/octet-stream");
  EXPECT_EQ(guess_content_type(".hidden"), "application/octet-stream");
}

// A text is the node's own exactly when it is what to_json() writes: the
// quick answer never says yes wrongly, and says it for every plain text.
TEST(CanonicalNode, TellsANodesOwnTextWithoutWritingIt) {
  // The base node has most optional fields set. The list also holds an all-empty node, and changed
  // adds copies of base that each differ in one field.
  DriveNode base{.name = "drawing.dxf", .path = "Jobs/K 1/drawing.dxf", .type = "file"};
  base.entity_type = "project_file";
  base.entity_id = "e1";
  base.mime_type = "image/vnd.dxf";
  base.size = 4096;
  base.etag = "v1";
  base.updated_at = "2026-12-01T10:00:00Z";
  std::vector<DriveNode> nodes{base, DriveNode{.name = "", .path = "", .type = ""}};
  const auto changed = [&](auto change) {
    DriveNode n = base;
    change(n);
    nodes.push_back(n);
  };
  changed([](DriveNode& n) { n.name = "drawing.dxF"; });
  changed([](DriveNode& n) { n.path += "x"; });
  changed([](DriveNode& n) { n.type = "folder"; });
  changed([](DriveNode& n) { n.entity_type.reset(); });
  changed([](DriveNode& n) { n.entity_id = ""; });
  changed([](DriveNode& n) { n.scope = "company"; });
  changed([](DriveNode& n) { n.mime_type.reset(); });
  changed([](DriveNode& n) { n.size.reset(); });
  changed([](DriveNode& n) { n.size = 0; });
  changed([](DriveNode& n) { n.size = -4096; });
  changed([](DriveNode& n) { n.etag = "v2"; });
  changed([](DriveNode& n) { n.updated_at.reset(); });
  changed([](DriveNode& n) { n.created_at = "2026-11-01T10:00:00Z"; });
  changed([](DriveNode& n) { n.name = "caf\xC3\xA9 \"quoted\""; });  // escaped: left to the caller
  changed([](DriveNode& n) { n.name = "bad \xff byte"; });           // written as U+FFFD
  // Every node is checked against every written text. A yes from is_canonical_text_of must mean
  // the texts match exactly. An exact match on a plain text must get a yes.
  for (const DriveNode& node : nodes) {
    for (const DriveNode& other : nodes) {
      // Each of these nodes is expected to write, so the result is dereferenced directly.
      const std::string text = *other.to_json();
      const bool own = *node.to_json() == text;
      const bool told = is_canonical_text_of(node, text);
      if (told) {
        EXPECT_TRUE(own) << text;
      }
      // Texts with escapes, and the node whose name has an invalid byte, may get a no even when
      // the text is the node's own.
      const bool plain = text.find('\\') == std::string::npos && node.name != "bad \xff byte";
      if (own && plain) {
        EXPECT_TRUE(told) << text;
      }
    }
  }
}

}  // namespace
}  // namespace drive_core::api

namespace drive_core::api {
namespace {

// The fast reader of stored entries reads exactly what the general one
// reads, and leaves every other text to it.
TEST(CanonicalNode, ReadsWhatTheGeneralReaderReads) {
  std::vector<DriveNode> nodes;
  // The name holds every short escape, raw controls, "/", DEL, and two- and four-byte UTF-8. The
  // etag holds quotes, so both escaped fields are exercised.
  DriveNode full{.name = "q\"\\\b\f\n\r\t\x01\x1f/\x7f\xC3\xA9\xF0\x9F\x98\x80", .path = "A/B c", .type = "file"};
  full.entity_type = "project_file";
  full.entity_id = "";
  full.scope = "s";
  full.mime_type = "m";
  full.etag = "\"e\"";
  full.updated_at = "u";
  full.created_at = "c";
  // The size runs from INT64_MIN to INT64_MAX to test the fast integer reader at both ends.
  for (std::int64_t size : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, std::int64_t{7}, INT64_MAX}) {
    full.size = size;
    nodes.push_back(full);
  }
  nodes.push_back(DriveNode{.name = "", .path = "", .type = ""});
  for (const DriveNode& node : nodes) {
    const std::string text = *node.to_json();
    // The fast reader must give back the node exactly and agree with the general reader on the
    // same text.
    auto fast = read_canonical_node(text);
    ASSERT_TRUE(fast.has_value()) << text;
    EXPECT_EQ(*fast, node);
    EXPECT_EQ(*fast, *DriveNode::from_json_value(nlohmann::json::parse(text)));
    // Escaped strings have no view; everything else reads the same as views.
    auto view = read_canonical_node_view(text);
    // A view exists exactly when the text holds no backslash.
    EXPECT_EQ(view.has_value(), text.find('\\') == std::string::npos) << text;
    if (view) {
      EXPECT_EQ(*view, view_of(node));
    }
  }
  // Plain texts of every length, with bytes above ASCII before and after a
  // 16-byte boundary, read as views.
  for (std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 64}) {
    for (const std::string tail : {"", "\xC3\xA9", "\xF0\x9F\x98\x80"}) {
      // The multibyte tail comes after the plain run in name and before it in path, so it lands on
      // both sides of the boundary.
      DriveNode node{.name = std::string(length, 'n') + tail, .path = tail + std::string(length, 'p'), .type = "file"};
      node.etag = std::string(length, 'e');
      const std::string text = *node.to_json();
      auto view = read_canonical_node_view(text);
      ASSERT_TRUE(view.has_value()) << text;
      EXPECT_EQ(*view, view_of(node));
    }
  }

  // The canonical text of a minimal node is the starting point for each rejected variant.
  const std::string base = *DriveNode{.name = "a", .path = "a", .type = "file"}.to_json();
  // Builds a variant by replacing the first occurrence of from in the base text with to.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // These texts differ from anything the writer produces. They add spaces, use escapes it never
  // writes, write numbers as 12.0, 01, -0, 2^63 or 1e3, hold a raw invalid or control byte, drop a
  // key, or use the array form. Each of them must be left to the general reader.
  const std::string others[] = {
      " " + base,
      base + " ",
      with(",\"path\"", ", \"path\""),
      with("\"a\",\"path\"", "\"\\u0061\",\"path\""),  // an escape the writer never uses
      with("\"a\",\"path\"", "\"\\/\",\"path\""),
      with("\"size\":null", "\"size\":12.0"),
      with("\"size\":null", "\"size\":01"),
      with("\"size\":null", "\"size\":-0"),
      with("\"size\":null", "\"size\":9223372036854775808"),
      with("\"size\":null", "\"size\":1e3"),
      with("\"name\":\"a\"", "\"name\":\"\xff\""),
      with("\"name\":\"a\"", "\"name\":\"\x01\""),
      with("\"type\":\"file\",", ""),
      R"(["a","a","file",null,null,null,null,null,null,null,null])",
  };
  for (const std::string& text : others) {
    EXPECT_FALSE(read_canonical_node(text).has_value()) << text;
    EXPECT_FALSE(read_canonical_node_view(text).has_value()) << text;
  }
  // is_canonical_text_of must also answer no for each of these texts against the minimal node.
  for (const std::string& text : others)
    EXPECT_FALSE(is_canonical_text_of(DriveNode{.name = "a", .path = "a", .type = "file"}, text)) << text;
  // Bytes that are not UTF-8 or controls past a 16-byte boundary.
  for (const std::string bad : {"\xff", "\x01", "\xC3"}) {
    const std::string text = with("\"name\":\"a\"", "\"name\":\"" + std::string(20, 'a') + bad + "\"");
    EXPECT_FALSE(read_canonical_node(text).has_value()) << text;
    EXPECT_FALSE(read_canonical_node_view(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace drive_core::api
