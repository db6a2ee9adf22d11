// The direct reader of plain replies: whatever it reads, the general reader
// reads the same; every form it leaves to the general reader it declines.
#include <gtest/gtest.h>

#include "api/plain_reply.hpp"
#include "api/records.hpp"
#include "api/replies.hpp"

namespace drive_core::api {
namespace {

enum class Record { Node, Tree, Changes };

struct Case {
  const char* what;
  Record record;
  std::string text;
  bool direct;  // read by the direct reader
};

template <typename T>
void expect_as_general(const Case& c) {
  const std::optional<ApiEnvelope<T>> direct = read_plain_reply<T>(c.text);
  EXPECT_EQ(direct.has_value(), c.direct) << c.what;
  if (!direct) return;
  const Result<ApiEnvelope<T>> general = parse_api_envelope<T>(c.text);
  ASSERT_TRUE(general.has_value()) << c.what << ": " << general.error().message();
  EXPECT_TRUE(*general == *direct) << c.what;
}

const std::string kFile =
    R"({"entity_id":"e7","entity_type":"project_file","etag":"v1-7","mime_type":"image/vnd.dxf",)"
    R"("name":"file-7.dxf","path":"Pin/d0000/file-7.dxf","size":4096,"type":"file","updated_at":"2026-12-01T10:00:00Z"})";
const std::string kFolder = R"({"name":"d0001","path":"Pin/d0001","type":"folder"})";
const std::string kAllFields =
    R"({"name":"a","path":"J/a","type":"file","entity_type":null,"entity_id":null,"scope":"company",)"
    R"("mime_type":null,"size":null,"etag":null,"updated_at":null,"created_at":"2026-01-01T00:00:00Z"})";

std::string tree(const std::string& nodes, const std::string& extra = "") {
  return R"({"data":{"has_more":false,"nodes":[)" + nodes + R"(],"page":1,"path":"Pin","per_page":100,"total":2)" +
         extra + R"(},"success":true})";
}
std::string node(const std::string& entry) { return R"({"success":true,"data":)" + entry + "}"; }
std::string changes(const std::string& data) { return R"({"success":true,"data":)" + data + "}"; }

TEST(PlainReply, ReadsWhatTheGeneralReaderReadsOrDeclines) {
  const Case cases[] = {
      // Read directly.
      {"listing as the service sends it", Record::Tree, tree(kFile + "," + kFolder), true},
      {"all fields, nulls", Record::Tree, tree(kAllFields), true},
      {"no entries", Record::Tree, tree(""), true},
      {"fields in declared order", Record::Tree,
       R"({"success":true,"message":"ok","data":{"path":"","nodes":[)" + kAllFields +
           R"(],"page":-3,"per_page":0,"total":999999999999999999,"has_more":true}})",
       true},
      {"whitespace everywhere", Record::Tree,
       " \r\n{ \"success\" :\ttrue ,\n\"data\" : { \"path\" : \"x\" , \"nodes\" : [ { \"name\" : \"a\" , \"path\" : "
       "\"x/a\" , \"type\" : \"file\" , \"size\" : 5 } , { \"type\":\"folder\",\"path\":\"x/b\",\"name\":\"b\" } ] , "
       "\"page\" : 1 , \"per_page\" : 2 , \"total\" : 2 , \"has_more\" : false } } \n\t",
       true},
      {"undeclared scalar keys at every level", Record::Tree,
       R"({"x":"y","success":true,"n":-1,"data":{"a":true,"has_more":false,"b":false,"nodes":[)"
       R"({"name":"a","path":"a","type":"file","c":null,"d":"","e":0}],"page":1,"path":"","per_page":1,"total":1,"f":7},"g":null})",
       true},
      {"undeclared key twice", Record::Tree, tree(R"({"name":"a","path":"a","type":"file","x":1,"x":"2"})"), true},
      {"key case matters: an undeclared key", Record::Tree,
       tree(R"({"name":"a","Name":"b","path":"a","type":"file"})"), true},
      {"sizes", Record::Tree,
       tree(R"({"name":"a","path":"a","type":"file","size":0},{"name":"b","path":"b","type":"file","size":-42},)"
            R"({"name":"c","path":"c","type":"file","size":-0},)"
            R"({"name":"d","path":"d","type":"file","size":-999999999999999999})"),
       true},
      {"non-ASCII and braces in strings", Record::Tree,
       tree(R"({"name":"Küche – {plan} [1]","path":"J/Küche – {plan} [1]","type":"file","etag":"{}"})"), true},
      {"refusal with a valid listing", Record::Tree,
       R"({"success":false,"message":"no","data":{"path":"","nodes":[],"page":1,"per_page":1,"total":0,"has_more":false}})",
       true},
      {"refusal without data", Record::Tree, R"({"success":false,"message":"no such folder"})", true},
      {"null data, null message", Record::Tree, R"({"success":true,"message":null,"data":null})", true},
      {"only success", Record::Tree, R"({"success":true})", true},
      {"changes with a cursor", Record::Changes,
       changes(R"({"nodes":[)" + kFile + "," + kAllFields + R"(],"cursor":"17","has_more":true})"), true},
      {"changes, cursor null", Record::Changes, changes(R"({"nodes":[],"cursor":null,"has_more":false})"), true},
      {"changes, cursor missing", Record::Changes, changes(R"({"has_more":false,"nodes":[)" + kFolder + "]}"), true},
      {"one entry", Record::Node, node(kFile), true},
      {"one entry, all fields", Record::Node, node(kAllFields), true},

      // Declined: the general reader judges these.
      {"escape in a value", Record::Tree, tree(R"({"name":"a\"b","path":"a","type":"file"})"), false},
      {"escape in a key", Record::Tree, tree(R"({"n\u0061me":"a","path":"a","type":"file"})"), false},
      {"malformed UTF-8 in a string", Record::Tree, tree("{\"name\":\"K\xC3" "che\",\"path\":\"a\",\"type\":\"file\"}"),
       false},
      {"UTF-8 cut at a string's end", Record::Tree, tree("{\"name\":\"K\xC3\",\"path\":\"a\",\"type\":\"file\"}"),
       false},
      {"byte above ASCII outside a string", Record::Tree, "{\"success\":true,\"x\":\xC3\xA9}", false},
      {"control byte in a string", Record::Tree, tree("{\"name\":\"a\x01\",\"path\":\"a\",\"type\":\"file\"}"), false},
      {"size 12.0", Record::Tree, tree(R"({"name":"a","path":"a","type":"file","size":12.0})"), false},
      {"size 1e3", Record::Tree, tree(R"({"name":"a","path":"a","type":"file","size":1e3})"), false},
      {"size of 19 digits", Record::Tree, tree(R"({"name":"a","path":"a","type":"file","size":1000000000000000000})"),
       false},
      {"size beyond i64", Record::Tree, tree(R"({"name":"a","path":"a","type":"file","size":9223372036854775808})"),
       false},
      {"size with a leading zero", Record::Tree, tree(R"({"name":"a","path":"a","type":"file","size":01})"), false},
      {"undeclared object value", Record::Tree, tree(R"({"name":"a","path":"a","type":"file","x":{}})"), false},
      {"undeclared list value", Record::Tree, tree(kFolder, R"(,"links":[1])"), false},
      {"undeclared deep value", Record::Node,
       R"({"success":true,"x":[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]],"data":)" + kFolder + "}", false},
      {"undeclared number value", Record::Tree, tree(kFolder, R"(,"ratio":0.5)"), false},
      {"declared key twice in an entry", Record::Tree,
       tree(R"({"name":"a","path":"a","type":"file","etag":null,"etag":"2"})"), false},
      {"declared key twice in a listing", Record::Tree, tree(kFolder, R"(,"page":2)"), false},
      {"success twice", Record::Tree, R"({"success":true,"success":true})", false},
      {"data twice", Record::Node, R"({"success":true,"data":null,"data":null})", false},
      {"missing type", Record::Tree, tree(R"({"name":"a","path":"a"})"), false},
      {"missing page", Record::Tree,
       R"({"success":true,"data":{"path":"","nodes":[],"per_page":1,"total":0,"has_more":false}})", false},
      {"missing has_more", Record::Changes, changes(R"({"nodes":[]})"), false},
      {"missing nodes", Record::Changes, changes(R"({"has_more":false})"), false},
      {"missing success", Record::Tree, R"({"message":"x"})", false},
      {"null path", Record::Tree, tree(R"({"name":"a","path":null,"type":"file"})"), false},
      {"null nodes", Record::Changes, changes(R"({"nodes":null,"has_more":true})"), false},
      {"null has_more", Record::Changes, changes(R"({"nodes":[],"has_more":null})"), false},
      {"null success", Record::Tree, R"({"success":null})", false},
      {"text as number", Record::Tree, tree(R"({"name":1,"path":"a","type":"file"})"), false},
      {"size as text", Record::Tree, tree(R"({"name":"a","path":"a","type":"file","size":"12"})"), false},
      {"has_more as text", Record::Changes, changes(R"({"nodes":[],"has_more":"false"})"), false},
      {"page as flag", Record::Tree,
       R"({"success":true,"data":{"path":"","nodes":[],"page":true,"per_page":1,"total":0,"has_more":false}})", false},
      {"cursor as number", Record::Changes, changes(R"({"nodes":[],"cursor":5,"has_more":false})"), false},
      {"message as number", Record::Tree, R"({"success":false,"message":1})", false},
      {"nodes as object", Record::Changes, changes(R"({"nodes":{},"has_more":false})"), false},
      {"empty object as data", Record::Tree, R"({"success":true,"data":{}})", false},
      {"list as data", Record::Tree, R"({"success":true,"data":[]})", false},
      {"text as data", Record::Node, R"({"success":true,"data":"a"})", false},
      {"entry in array form", Record::Node,
       R"({"success":true,"data":["a","a","file",null,null,null,null,5,null,null,null]})", false},
      {"envelope in array form", Record::Tree, R"([false,"no",null])", false},
      {"trailing text", Record::Tree, R"({"success":false} x)", false},
      {"two values", Record::Tree, R"({"success":false}{})", false},
      {"trailing comma", Record::Tree, R"({"success":false,})", false},
      {"truncated", Record::Tree, tree(kFolder).substr(0, 60), false},
      {"byte-order mark", Record::Tree, "\xEF\xBB\xBF{\"success\":false}", false},
      {"empty text", Record::Tree, "", false},
      {"bare literal", Record::Tree, "truex", false},
  };
  for (const Case& c : cases) {
    switch (c.record) {
      case Record::Node: expect_as_general<DriveNode>(c); break;
      case Record::Tree: expect_as_general<TreeResponse>(c); break;
      case Record::Changes: expect_as_general<ChangesResponse>(c); break;
    }
  }
}

// The equality above is no empty match: the listing arrives whole.
TEST(PlainReply, ReadsEveryEntryAndField) {
  const std::optional<ApiEnvelope<TreeResponse>> page = read_plain_reply<TreeResponse>(tree(kFile + "," + kFolder));
  ASSERT_TRUE(page.has_value());
  ASSERT_TRUE(page->data.has_value());
  ASSERT_EQ(page->data->nodes.size(), 2u);
  EXPECT_EQ(page->data->nodes[0].path, "Pin/d0000/file-7.dxf");
  EXPECT_EQ(page->data->nodes[0].size, 4096);
  EXPECT_FALSE(page->data->nodes[0].scope.has_value());
  EXPECT_TRUE(page->data->nodes[1].is_folder());
  EXPECT_EQ(page->data->total, 2);
}

// A body that is not valid UTF-8 is left to the general path, which reads
// it repaired, as it always has.
TEST(PlainReply, MalformedUtf8IsRepairedAsBefore) {
  const Result<TreeResponse> page =
      decode_api_reply<TreeResponse>(200, tree("{\"name\":\"K\xC3" "che\",\"path\":\"a\",\"type\":\"file\"}"));
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->nodes.size(), 1u);
  EXPECT_EQ(page->nodes[0].name, "K\uFFFD" "che");
}

}  // namespace
}  // namespace drive_core::api
