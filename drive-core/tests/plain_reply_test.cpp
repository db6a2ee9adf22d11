// The direct reader of plain replies: whatever it reads, the general reader
// reads the same; every form it leaves to the general reader it declines.
#include <gtest/gtest.h>

#include "api/plain_reply.hpp"
#include "api/records.hpp"
#include "api/replies.hpp"

namespace drive_core::api {
namespace {

// The record a case's reply carries; the loop at the end of the test maps each to DriveNode,
// TreeResponse or ChangesResponse.
enum class ReplyRecord { Node, Tree, Changes };

// One reply body, its label for failure messages, the record it decodes to, and whether the direct
// reader must accept it.
struct ReplyCase {
  const char* what;
  ReplyRecord record;
  std::string text;
  bool direct;  // read by the direct reader
};

// Checks one case. The direct reader must accept exactly the cases marked direct. Whatever it
// accepts, parse_api_envelope must also accept and decode to an equal envelope. Declined cases
// never reach the general reader, because the test makes no claim about what it does with them.
template <typename T>
void expect_as_general(const ReplyCase& c) {
  const std::optional<ApiEnvelope<T>> direct = read_plain_reply<T>(c.text);
  // A mismatch means the direct reader took a form it should leave to the general one, or declined
  // a plain one.
  EXPECT_EQ(direct.has_value(), c.direct) << c.what;
  if (!direct) return;
  const Result<ApiEnvelope<T>> general = parse_api_envelope<T>(c.text);
  // ASSERT_TRUE returns only from this helper. The caller's loop goes on to the next case, and the
  // test is still marked failed.
  ASSERT_TRUE(general.has_value()) << c.what << ": " << general.error().message();
  // Equality covers every decoded field, so a direct reader that drops or misreads one fails here.
  EXPECT_TRUE(*general == *direct) << c.what;
}

// A file entry as the service lists it: keys in alphabetical order and only strings and integers
// as values, so the direct reader takes it.
const std::string kListedFile =
    R"({"entity_id":"e7","entity_type":"project_file","etag":"v1-7","mime_type":"image/vnd.dxf",)"
    R"("name":"file-7.dxf","path":"Pin/d0000/file-7.dxf","size":4096,"type":"file",)"
    R"("updated_at":"2026-12-01T10:00:00Z"})";
// A folder entry with just name, path and type, the three keys that every entry in these cases
// has.
const std::string kListedFolder = R"({"name":"d0001","path":"Pin/d0001","type":"folder"})";
// Every field named: the optional ones null, except scope and created_at. This shows null is
// accepted wherever a field may be absent.
const std::string kEveryField =
    R"({"name":"a","path":"J/a","type":"file","entity_type":null,"entity_id":null,"scope":"company",)"
    R"("mime_type":null,"size":null,"etag":null,"updated_at":null,"created_at":"2026-01-01T00:00:00Z"})";

// A name with a lone lead byte (0xC3) amid ASCII.
const std::string kMalformedName =
    "{\"name\":\"K\xC3"
    "che\",\"path\":\"a\",\"type\":\"file\"}";

// Wraps the node texts in a listing envelope with success true and fixed page fields. `extra` is
// spliced in after "total", inside the data object, so a case can add keys to the listing itself.
std::string listing(const std::string& nodes, const std::string& extra = "") {
  // total is always 2, whatever the nodes. The "no entries" case, which the direct reader takes,
  // is compared with the general reader like any other.
  return R"({"data":{"has_more":false,"nodes":[)" + nodes + R"(],"page":1,"path":"Pin","per_page":100,"total":2)" +
         extra + R"(},"success":true})";
}
// entry() and feed() build the same text. The two names only say which record the data holds.
std::string entry(const std::string& entry) { return R"({"success":true,"data":)" + entry + "}"; }
std::string feed(const std::string& data) { return R"({"success":true,"data":)" + data + "}"; }

// The cases fall into forms the direct reader must take and forms it must decline. Only the first
// group is compared with the general reader.
TEST(PlainReply, ReadsWhatTheGeneralReaderReadsOrDeclines) {
  // Short names for the three records, so each case line stays readable.
  constexpr ReplyRecord kEntry = ReplyRecord::Node, kListing = ReplyRecord::Tree, kFeed = ReplyRecord::Changes;
  // Read together, the cases draw the boundary. The direct reader takes unescaped, valid UTF-8
  // strings and integers of at most 18 digits with no leading zero (for example
  // -999999999999999999 or -0). Each declared key must appear once, with its declared type.
  // Undeclared keys may repeat, but only with string, boolean, null or integer values. It declines
  // fractions, exponents, 19-digit numbers, nested undeclared values, a byte-order mark and
  // trailing text. A refusal with success false is still read, with or without data.
  const ReplyCase cases[] = {
      // Read directly.
      {"listing as the service sends it", kListing, listing(kListedFile + "," + kListedFolder), true},
      {"all fields, nulls", kListing, listing(kEveryField), true},
      {"no entries", kListing, listing(""), true},
      {"fields in declared order", kListing,
       R"({"success":true,"message":"ok","data":{"path":"","nodes":[)" + kEveryField +
           R"(],"page":-3,"per_page":0,"total":999999999999999999,"has_more":true}})",
       true},
      {"whitespace everywhere", kListing,
       " \r\n{ \"success\" :\ttrue ,\n\"data\" : { \"path\" : \"x\" , \"nodes\" : [ { \"name\" : \"a\" , \"path\" : "
       "\"x/a\" , \"type\" : \"file\" , \"size\" : 5 } , { \"type\":\"folder\",\"path\":\"x/b\",\"name\":\"b\" } ] , "
       "\"page\" : 1 , \"per_page\" : 2 , \"total\" : 2 , \"has_more\" : false } } \n\t",
       true},
      {"undeclared scalar keys at every level", kListing,
       R"({"x":"y","success":true,"n":-1,"data":{"a":true,"has_more":false,"b":false,"nodes":[)"
       R"({"name":"a","path":"a","type":"file","c":null,"d":"","e":0}],)"
       R"("page":1,"path":"","per_page":1,"total":1,"f":7},"g":null})",
       true},
      {"undeclared key twice", kListing, listing(R"({"name":"a","path":"a","type":"file","x":1,"x":"2"})"), true},
      {"key case matters: an undeclared key", kListing, listing(R"({"name":"a","Name":"b","path":"a","type":"file"})"),
       true},
      {"sizes", kListing,
       listing(R"({"name":"a","path":"a","type":"file","size":0},{"name":"b","path":"b","type":"file","size":-42},)"
               R"({"name":"c","path":"c","type":"file","size":-0},)"
               R"({"name":"d","path":"d","type":"file","size":-999999999999999999})"),
       true},
      {"non-ASCII and braces in strings", kListing,
       listing(R"({"name":"Küche – {plan} [1]","path":"J/Küche – {plan} [1]","type":"file","etag":"{}"})"), true},
      {"refusal with a valid listing", kListing,
       R"({"success":false,"message":"no",)"
       R"("data":{"path":"","nodes":[],"page":1,"per_page":1,"total":0,"has_more":false}})",
       true},
      {"refusal without data", kListing, R"({"success":false,"message":"no such folder"})", true},
      {"null data, null message", kListing, R"({"success":true,"message":null,"data":null})", true},
      {"only success", kListing, R"({"success":true})", true},
      {"changes with a cursor", kFeed,
       feed(R"({"nodes":[)" + kListedFile + "," + kEveryField + R"(],"cursor":"17","has_more":true})"), true},
      {"changes, cursor null", kFeed, feed(R"({"nodes":[],"cursor":null,"has_more":false})"), true},
      {"changes, cursor missing", kFeed, feed(R"({"has_more":false,"nodes":[)" + kListedFolder + "]}"), true},
      {"one entry", kEntry, entry(kListedFile), true},
      {"one entry, all fields", kEntry, entry(kEveryField), true},

      // Declined: the general reader judges these.
      {"escape in a value", kListing, listing(R"({"name":"a\"b","path":"a","type":"file"})"), false},
      {"escape in a key", kListing, listing(R"({"n\u0061me":"a","path":"a","type":"file"})"), false},
      {"malformed UTF-8 in a string", kListing, listing(kMalformedName), false},
      {"UTF-8 cut at a string's end", kListing, listing("{\"name\":\"K\xC3\",\"path\":\"a\",\"type\":\"file\"}"),
       false},
      {"byte above ASCII outside a string", kListing, "{\"success\":true,\"x\":\xC3\xA9}", false},
      {"control byte in a string", kListing, listing("{\"name\":\"a\x01\",\"path\":\"a\",\"type\":\"file\"}"), false},
      {"size 12.0", kListing, listing(R"({"name":"a","path":"a","type":"file","size":12.0})"), false},
      {"size 1e3", kListing, listing(R"({"name":"a","path":"a","type":"file","size":1e3})"), false},
      {"size of 19 digits", kListing, listing(R"({"name":"a","path":"a","type":"file","size":1000000000000000000})"),
       false},
      {"size beyond i64", kListing, listing(R"({"name":"a","path":"a","type":"file","size":9223372036854775808})"),
       false},
      {"size with a leading zero", kListing, listing(R"({"name":"a","path":"a","type":"file","size":01})"), false},
      {"undeclared object value", kListing, listing(R"({"name":"a","path":"a","type":"file","x":{}})"), false},
      {"undeclared list value", kListing, listing(kListedFolder, R"(,"links":[1])"), false},
      {"undeclared deep value", kEntry,
       R"({"success":true,"x":[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]],"data":)" + kListedFolder + "}", false},
      {"undeclared number value", kListing, listing(kListedFolder, R"(,"ratio":0.5)"), false},
      {"declared key twice in an entry", kListing,
       listing(R"({"name":"a","path":"a","type":"file","etag":null,"etag":"2"})"), false},
      {"declared key twice in a listing", kListing, listing(kListedFolder, R"(,"page":2)"), false},
      {"success twice", kListing, R"({"success":true,"success":true})", false},
      {"data twice", kEntry, R"({"success":true,"data":null,"data":null})", false},
      {"missing type", kListing, listing(R"({"name":"a","path":"a"})"), false},
      {"missing page", kListing,
       R"({"success":true,"data":{"path":"","nodes":[],"per_page":1,"total":0,"has_more":false}})", false},
      {"missing has_more", kFeed, feed(R"({"nodes":[]})"), false},
      {"missing nodes", kFeed, feed(R"({"has_more":false})"), false},
      {"missing success", kListing, R"({"message":"x"})", false},
      {"null path", kListing, listing(R"({"name":"a","path":null,"type":"file"})"), false},
      {"null nodes", kFeed, feed(R"({"nodes":null,"has_more":true})"), false},
      {"null has_more", kFeed, feed(R"({"nodes":[],"has_more":null})"), false},
      {"null success", kListing, R"({"success":null})", false},
      {"text as number", kListing, listing(R"({"name":1,"path":"a","type":"file"})"), false},
      {"size as text", kListing, listing(R"({"name":"a","path":"a","type":"file","size":"12"})"), false},
      {"has_more as text", kFeed, feed(R"({"nodes":[],"has_more":"false"})"), false},
      {"page as flag", kListing,
       R"({"success":true,"data":{"path":"","nodes":[],"page":true,"per_page":1,"total":0,"has_more":false}})", false},
      {"cursor as number", kFeed, feed(R"({"nodes":[],"cursor":5,"has_more":false})"), false},
      {"message as number", kListing, R"({"success":false,"message":1})", false},
      {"nodes as object", kFeed, feed(R"({"nodes":{},"has_more":false})"), false},
      {"empty object as data", kListing, R"({"success":true,"data":{}})", false},
      {"list as data", kListing, R"({"success":true,"data":[]})", false},
      {"text as data", kEntry, R"({"success":true,"data":"a"})", false},
      {"entry in array form", kEntry,
       R"({"success":true,"data":["a","a","file",null,null,null,null,5,null,null,null]})", false},
      {"envelope in array form", kListing, R"([false,"no",null])", false},
      {"trailing text", kListing, R"({"success":false} x)", false},
      {"two values", kListing, R"({"success":false}{})", false},
      {"trailing comma", kListing, R"({"success":false,})", false},
      {"truncated", kListing, listing(kListedFolder).substr(0, 60), false},
      {"byte-order mark", kListing, "\xEF\xBB\xBF{\"success\":false}", false},
      {"empty text", kListing, "", false},
      {"bare literal", kListing, "truex", false},
  };
  // Each case is decoded as the record its reply carries; the switch covers every ReplyRecord
  // value.
  for (const ReplyCase& c : cases) {
    switch (c.record) {
      case ReplyRecord::Node: expect_as_general<DriveNode>(c); break;
      case ReplyRecord::Tree: expect_as_general<TreeResponse>(c); break;
      case ReplyRecord::Changes: expect_as_general<ChangesResponse>(c); break;
    }
  }
}

// The equality above is no empty match: the listing arrives whole.
TEST(PlainReply, ReadsEveryEntryAndField) {
  // The same two-entry listing as the first direct case, read with the direct reader alone, to
  // show its result is not empty.
  const std::optional<ApiEnvelope<TreeResponse>> page =
      read_plain_reply<TreeResponse>(listing(kListedFile + "," + kListedFolder));
  ASSERT_TRUE(page.has_value());
  ASSERT_TRUE(page->data.has_value());
  // Both entries arrive: kListedFile, then kListedFolder.
  ASSERT_EQ(page->data->nodes.size(), 2u);
  EXPECT_EQ(page->data->nodes[0].path, "Pin/d0000/file-7.dxf");
  // The integer size comes through as 4096, not as text.
  EXPECT_EQ(page->data->nodes[0].size, 4096);
  // kListedFile has no scope key, so scope stays unset rather than empty.
  EXPECT_FALSE(page->data->nodes[0].scope.has_value());
  // The second entry is typed "folder", which is_folder() reports.
  EXPECT_TRUE(page->data->nodes[1].is_folder());
  // total is read from the listing wrapper, which always writes 2.
  EXPECT_EQ(page->data->total, 2);
}

// A body that is not valid UTF-8 is left to the general path, which reads
// it repaired, as it always has.
TEST(PlainReply, MalformedUtf8IsRepairedAsBefore) {
  // decode_api_reply takes the status and the body and returns the data alone. The direct reader
  // declines this body, so the result comes from the general path.
  const Result<TreeResponse> page = decode_api_reply<TreeResponse>(200, listing(kMalformedName));
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->nodes.size(), 1u);
  // The lone 0xC3 lead byte becomes U+FFFD, leaving "K", the replacement character and "che". The
  // split literal keeps "che" from being read as part of the escape.
  EXPECT_EQ(page->nodes[0].name,
            "K\uFFFD"
            "che");
}

}  // namespace
}  // namespace drive_core::api
