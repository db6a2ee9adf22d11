// The XML bodies of the WebDAV server: exact bytes of the templates, and
// every output read back with pugixml (well-formed, namespace prefixes bound).
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "api/canonical_node.hpp"
#include "api/node_listing.hpp"
#include "api/records.hpp"
#include "crypto.hpp"
#include "dates.hpp"
#include "text.hpp"
#include "webdav/multistatus.hpp"
#include "webdav/paths.hpp"
#include "webdav/proppatch_scan.hpp"

namespace drive_core::webdav {
namespace {

// Mount prefix from which hrefs are built.
const std::string kPrefix = "/drive/0123456789abcdef0123456789abcdef";
// XML declaration every multistatus document starts with.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// Every element's prefix is declared on it or an ancestor ("xml" is built in).
::testing::AssertionResult prefixes_bound(const pugi::xml_node& node, std::map<std::string, bool> scope) {
  // Declarations on this element extend the copy of scope passed down, so siblings never see each
  // other's bindings.
  for (const pugi::xml_attribute& a : node.attributes()) {
    std::string name = a.name();
    if (name.starts_with("xmlns:")) scope[name.substr(6)] = true;
  }
  std::string name = node.name();
  // Only a prefixed name is checked; an unprefixed one has nothing to bind.
  if (auto colon = name.find(':');
      colon != std::string::npos && name.substr(0, colon) != "xml" && !scope.contains(name.substr(0, colon))) {
    return ::testing::AssertionFailure() << "unbound prefix in <" << name << ">";
  }
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    // Stops at the first unbound prefix, searched depth first.
    if (auto r = prefixes_bound(child, scope); !r) return r;
  }
  return ::testing::AssertionSuccess();
}

// Parses with pugixml, checks the namespace prefixes, returns the root.
::testing::AssertionResult well_formed(const std::string& xml, pugi::xml_document& doc) {
  // parse_declaration keeps the XML declaration as a node, so it must parse too; a failure reports
  // the byte offset and the whole text.
  pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8);
  if (!parsed) return ::testing::AssertionFailure() << parsed.description() << " at " << parsed.offset << " in " << xml;
  return prefixes_bound(doc.document_element(), {});
}
::testing::AssertionResult well_formed(const std::string& xml) {
  pugi::xml_document doc;
  return well_formed(xml, doc);
}

// The name is the text after the last slash, or the whole path when there is none, since npos + 1
// wraps to 0.
api::DriveNode node(std::string path, std::string type = "file") {
  api::DriveNode n;
  n.name = path.substr(path.rfind('/') + 1);
  n.path = std::move(path);
  n.type = std::move(type);
  return n;
}

TEST(XmlEscape, EscapesTheFiveAndReplacesWhatXmlCannotCarry) {
  struct Case {
    std::string in, out;
  };
  // The five markup characters are escaped even when already escaped; valid multi-byte UTF-8, tab,
  // LF and CR pass through; NUL, other C0 controls, invalid bytes and U+FFFE/U+FFFF become U+FFFD.
  const Case cases[] = {
      {"a&b<c>\"d'e", "a&amp;b&lt;c&gt;&quot;d&apos;e"},
      {"&amp;", "&amp;amp;"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {std::string("nul\0bel\x07", 8), "nul" + kR + "bel" + kR},
      {"bad\xFFutf8", "bad" + kR + "utf8"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", kR + kR},  // U+FFFE, U+FFFF
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
    // Each escaped text must also parse inside an element.
    EXPECT_TRUE(well_formed("<a>" + xml_escape(c.in) + "</a>"));
  }
}

TEST(PropfindEntry, FillsTheTemplateByteForByte) {
  // The href percent-encodes "&", space, "<" and ">"; displayname is XML-escaped; the offset time
  // is shown in UTC in both date forms; the etag is wrapped in quotes with its inner quote
  // escaped.
  const std::string entry = propfind_entry(EntryProps{.path = "Jobs/a&b <1>.txt",
                                                      .size = 1234,
                                                      .etag = "ab\"c",
                                                      .modified = "2026-03-03T15:05:09+01:00",
                                                      .created = "2026-03-03T15:05:09+01:00"},
                                           kPrefix + "/");
  EXPECT_EQ(entry, "<D:response><D:href>" + kPrefix +
                       "/Jobs/a%26b%20%3C1%3E.txt</D:href><D:propstat><D:prop>"
                       "<D:displayname>a&amp;b &lt;1&gt;.txt</D:displayname><D:resourcetype/>"
                       "<D:getcontentlength>1234</D:getcontentlength>"
                       "<D:getlastmodified>Tue, 03 Mar 2026 14:05:09 GMT</D:getlastmodified>"
                       "<D:creationdate>2026-03-03T14:05:09Z</D:creationdate><D:getetag>\"ab&quot;c\"</D:getetag>"
                       "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>");

  // The root is "drive"; a folder is a collection; no etag element without one.
  EXPECT_EQ(propfind_entry(EntryProps{.path = "", .is_folder = true}, kPrefix),
            "<D:response><D:href>" + kPrefix +
                "/</D:href><D:propstat><D:prop><D:displayname>drive</D:displayname>"
                "<D:resourcetype><D:collection/></D:resourcetype><D:getcontentlength>0</D:getcontentlength>"
                "<D:getlastmodified>Thu, 01 Jan 1970 00:00:00 GMT</D:getlastmodified>"
                "<D:creationdate>1970-01-01T00:00:00Z</D:creationdate></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                "</D:propstat></D:response>");
}

// With no children the document is the header, the folder's own entry and the closing tag, nothing
// else.
TEST(FolderMultistatus, EmptyFolderHoldsOnlyItsOwnEntry) {
  EXPECT_EQ(folder_multistatus("Jobs", {}, kPrefix),
            kHead + "<D:multistatus xmlns:D=\"DAV:\">" +
                propfind_entry(EntryProps{.path = "Jobs", .is_folder = true}, kPrefix) + "</D:multistatus>");
}

TEST(FolderMultistatus, ListsChildrenInOrderThenTheExtraEntries) {
  api::DriveNode folder = node("Jobs/Sub", "folder");
  api::DriveNode file = node("Jobs/b.pdf");
  file.size = 42;
  file.etag = "e1";
  file.updated_at = "2026-03-03T15:05:09Z";
  // An unparsable creation date shows as the epoch.
  file.created_at = "not a date";
  // A control character becomes U+FFFD in displayname but is percent-encoded in the href.
  api::DriveNode odd = node("Jobs/odd\x01name");
  odd.type = "Folder";  // only exactly "folder" is a folder
  odd.size = -5;        // a negative size shows as 0
  // extra is ready-made XML appended after the children unchanged.
  const std::string extra = propfind_entry(EntryProps{.path = "Jobs/~$b.pdf", .size = 7}, kPrefix);

  const std::string xml = folder_multistatus("Jobs", {folder, file, odd}, kPrefix, extra);
  pugi::xml_document doc;
  ASSERT_TRUE(well_formed(xml, doc));
  // The extra text must sit just before the closing tag.
  ASSERT_TRUE(xml.ends_with(extra + "</D:multistatus>"));

  struct Row {
    std::string href, name, length, modified, created;
    bool collection, etag;
  };
  std::vector<Row> rows;
  for (pugi::xml_node r : doc.child("D:multistatus").children("D:response")) {
    pugi::xml_node prop = r.child("D:propstat").child("D:prop");
    rows.push_back({r.child_value("D:href"), prop.child_value("D:displayname"), prop.child_value("D:getcontentlength"),
                    prop.child_value("D:getlastmodified"), prop.child_value("D:creationdate"),
                    bool(prop.child("D:resourcetype").child("D:collection")), bool(prop.child("D:getetag"))});
  }
  // One response for the folder itself, three for the children and one from extra.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].href, kPrefix + "/Jobs");
  EXPECT_TRUE(rows[0].collection);
  EXPECT_EQ(rows[1].name, "Sub");
  EXPECT_TRUE(rows[1].collection);
  EXPECT_EQ(rows[2].href, kPrefix + "/Jobs/b.pdf");
  EXPECT_EQ(rows[2].length, "42");
  EXPECT_EQ(rows[2].modified, "Tue, 03 Mar 2026 15:05:09 GMT");
  EXPECT_TRUE(rows[2].etag);
  EXPECT_EQ(rows[2].created, "1970-01-01T00:00:00Z");  // "not a date"
  EXPECT_EQ(rows[3].name, "odd" + kR + "name");
  EXPECT_EQ(rows[3].href, kPrefix + "/Jobs/odd%01name");
  EXPECT_FALSE(rows[3].collection);
  EXPECT_EQ(rows[3].length, "0");
  EXPECT_FALSE(rows[3].etag);
  EXPECT_EQ(rows[4].name, "~$b.pdf");
}

// ~300 children mixing every kind of name, size, etag, type and date the
// builder must handle. Deterministic: the golden digests below depend on it.
std::vector<api::DriveNode> varied_children(const std::string& folder) {
  // Names with markup characters, non-ASCII text, controls, invalid or cut UTF-8, reserved URL
  // characters, an empty name and slashes inside a name.
  const std::string names[] = {
      "plain.txt",
      "with space.pdf",
      "a&b",
      "<tag>",
      "\"quoted\"",
      "it's",
      "caf\xC3\xA9 \xC3\xB1",
      "\xE6\x97\xA5\xE6\x9C\xAC.docx",
      "emoji \xF0\x9F\x98\x80",
      std::string("ctl\x01\x1F\0x", 7),
      "tab\tlf\ncr\r",
      "100% done",
      "~$lock.docx",
      "bad\xFF\xFEutf",
      "\xEF\xBF\xBE nonchar \xEF\xBF\xBF",
      "cut\xC3",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "a+b=c;d,e",
      "#hash?q",
      "del\x7F",
      "",
      "...",
      "-._~",
      "back\\slash",
      "[b]{c}|^`",
      "percent%2F",
      "&amp;",
      "]]>",
      "\xE2\x80\xA8sep",
      "sub/dir//x",
      "trail/",
  };
  // Sizes reach both int64 bounds and the edges of digit widths; a null or negative size must show
  // as 0.
  const std::optional<std::int64_t> sizes[] = {std::nullopt,
                                               0,
                                               -1,
                                               std::numeric_limits<std::int64_t>::min(),
                                               1,
                                               9,
                                               10,
                                               999,
                                               1000,
                                               4'294'967'296,
                                               std::numeric_limits<std::int64_t>::max()};
  const std::optional<std::string> etags[] = {std::nullopt,
                                              "",
                                              "abc",
                                              "\"quoted\"",
                                              "W/\"weak\"",
                                              "a&b<c>",
                                              "it's",
                                              "\x01"
                                              "ctl",
                                              "\xFF"
                                              "bad",
                                              "\xC3\xA9"};
  // Dates with offsets, fractions, impossible calendar days, a leap second, pre-epoch and far
  // years, and several near-miss formats.
  const std::optional<std::string> dates[] = {
      std::nullopt,
      "",
      "not a date",
      "2026-03-03T15:05:09+01:00",
      "2026-03-03T15:05:09.123456Z",
      "2024-02-29T23:45:00-00:30",
      "2000-01-01T00:00:00+23:59",
      "2000-02-29T00:00:00-23:59",
      "0000-01-01T00:30:00+01:00",
      "9999-12-31T23:30:00-01:00",
      "9999-12-31T22:59:59-01:00",
      "2023-02-29T00:00:00Z",
      "2026-12-31T23:59:60Z",
      "1969-12-31T23:59:59Z",
      "0001-01-01T00:00:00Z",
      "2026-03-03 15:05:09z",
      "2026-03-03T15:05:09.Z",
      "2026-03-03T15:05:09+24:00",
      "1900-03-01T00:00:00Z",
      "2026-03-03T15:05:09Z ",
      "2026-03-03T15:05:09+01:0",
  };
  const std::string types[] = {"file", "folder", "Folder", "", "file "};
  // Generated dates cover every month, weekday and digit width.
  const auto generated_date = [](int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%s%c%02d:%02d", 1 + (i * 211) % 9999, 1 + (i / 3) % 12,
                  1 + (i * 7) % 28, i % 24, (i * 13) % 60, (i * 17) % 61, i % 4 == 0 ? ".5" : "", i % 2 ? '+' : '-',
                  (i * 5) % 24, (i * 11) % 60);
    return std::string(buf);
  };
  std::vector<api::DriveNode> out;
  for (int i = 0; i < 300; ++i) {
    // The first pass uses each name as is, later ones add the index, so i = 32 gives
    // "plain.txt32".
    const std::string name = names[i % std::size(names)] + (i < int(std::size(names)) ? "" : std::to_string(i));
    // In the root folder "" the path is the name alone.
    api::DriveNode n = node(folder.empty() ? name : folder + "/" + name, types[i % std::size(types)]);
    n.size = sizes[i % std::size(sizes)];
    // Etags step by 3 and dates by other strides so the fields meet in different combinations.
    n.etag = etags[(i * 3) % std::size(etags)];
    // Every third updated_at and every fifth created_at is generated; the rest come from the fixed
    // list.
    n.updated_at = i % 3 == 0 ? std::optional(generated_date(i)) : dates[i % std::size(dates)];
    n.created_at = i % 5 == 0 ? std::optional(generated_date(i + 1)) : dates[(i * 7 + 3) % std::size(dates)];
    out.push_back(std::move(n));
  }
  return out;
}

// What an XML reader gets back from a text the builder escaped: every
// ill-formed UTF-8 sequence, C0 control but tab, LF and CR, and U+FFFE and
// U+FFFF as U+FFFD; everything else as it was.
std::string as_xml_reads(std::string_view text) {
  // utf8_lossy first turns ill-formed sequences into U+FFFD; the loop then maps what XML still
  // cannot carry.
  const std::string valid = utf8_lossy(text);
  std::string out;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += kR;
    } else if (valid.compare(i, 3, "\xEF\xBF\xBE") == 0 || valid.compare(i, 3, "\xEF\xBF\xBF") == 0) {
      out += kR;
      i += 2;
    } else {
      out += valid[i];
    }
  }
  return out;
}

// Reads every <D:response> of a PROPFIND answer back with pugixml (line ends
// as sent) and checks it against the entry it should show: one propstat with
// status 200 holding exactly displayname, resourcetype, getcontentlength,
// getlastmodified, creationdate and, with an etag, getetag, in that order.
struct ExpectedEntry {
  std::string path{};
  bool is_folder = false;
  std::string length{};
  std::optional<std::string> etag{};
  std::optional<std::string> modified{}, created{};  // RFC 3339 as given
};

void expect_entries(const std::string& xml, const std::string& prefix, const std::vector<ExpectedEntry>& entries) {
  pugi::xml_document doc;
  // parse_eol is cleared so CR and CR LF come back as sent rather than as LF.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_eol, pugi::encoding_utf8);
  ASSERT_TRUE(parsed) << parsed.description() << " at " << parsed.offset;
  const pugi::xml_node root = doc.document_element();
  ASSERT_STREQ(root.name(), "D:multistatus");
  EXPECT_STREQ(root.attribute("xmlns:D").value(), "DAV:");
  std::size_t i = 0;
  for (pugi::xml_node response = root.first_child(); response; response = response.next_sibling(), ++i) {
    ASSERT_LT(i, entries.size()) << "more responses than entries";
    const ExpectedEntry& e = entries[i];
    SCOPED_TRACE("response " + std::to_string(i) + ", path \"" + e.path + "\"");
    ASSERT_STREQ(response.name(), "D:response");
    // pugixml returns the href unescaped, so it is compared with what a reader makes of
    // drive_href's output.
    EXPECT_EQ(response.child_value("D:href"), as_xml_reads(drive_href(prefix, e.path)));
    // Exactly two children: href and propstat.
    ASSERT_EQ(std::distance(response.children().begin(), response.children().end()), 2);
    const pugi::xml_node propstat = response.child("D:propstat");
    EXPECT_STREQ(propstat.child_value("D:status"), "HTTP/1.1 200 OK");
    // Exactly two children: prop and status.
    ASSERT_EQ(std::distance(propstat.children().begin(), propstat.children().end()), 2);

    std::vector<std::pair<std::string, std::string>> props;
    for (pugi::xml_node p : propstat.child("D:prop").children()) props.emplace_back(p.name(), p.child_value());
    // The displayname is the last path segment, or "drive" for the root.
    const std::string name = e.path.empty() ? "drive" : e.path.substr(e.path.rfind('/') + 1);
    std::vector<std::pair<std::string, std::string>> want = {
        {"D:displayname", as_xml_reads(name)},
        {"D:resourcetype", ""},
        {"D:getcontentlength", e.length},
        {"D:getlastmodified", http_date(e.modified)},
        {"D:creationdate", creation_date(e.created)},
    };
    if (e.etag) want.emplace_back("D:getetag", "\"" + as_xml_reads(*e.etag) + "\"");
    EXPECT_EQ(props, want);
    const pugi::xml_node type = propstat.child("D:prop").child("D:resourcetype");
    EXPECT_EQ(bool(type.child("D:collection")), e.is_folder);
    EXPECT_EQ(std::distance(type.children().begin(), type.children().end()), e.is_folder ? 1 : 0);
  }
  EXPECT_EQ(i, entries.size()) << "fewer responses than entries";
}

// The whole document is pinned byte for byte (by digest) for several folders
// and prefixes; read back as XML, each response shows its child's href and
// properties, in order; and it equals the entries the single-entry builder
// makes.
TEST(FolderMultistatus, LargeVariedFolderIsByteIdentical) {
  struct Case {
    std::string folder, prefix, extra;
    std::size_t size;
    std::string sha256;
  };
  // extra ends with a response holding a raw "&" and a control byte; it is not well-formed, which
  // is why the XML checks cut it off.
  const std::string extra =
      propfind_entry(EntryProps{.path = "Jobs/~$b.pdf", .size = 7}, kPrefix) + "<D:response>as&is\x01</D:response>";
  // A nested folder with a space, the root under a prefix ending in two slashes, and a folder and
  // prefix full of characters needing escapes; the sizes and digests pin the exact bytes.
  const Case cases[] = {
      {"Jobs/a b", kPrefix, "", 134'812, "b66d74993d4f461a7837f542905f2d5870b3dd265591b29948c5cec74a8a8abb"},
      {"", kPrefix + "//", extra, 131'932, "a1d4659ab4fdc6089ebc8ae54860ae31a6e666a0ab22da1fd2ae923e06f274bf"},
      {"caf\xC3\xA9 & <co>/100%", "/dr&ive/\xFFtok'\"<>", extra, 141'858,
       "affc3a4b1b5eef7bef3564c510b03d5bf13a438e6851b533fe8c372dc55cbc10"},
  };
  for (const Case& c : cases) {
    const std::vector<api::DriveNode> children = varied_children(c.folder);
    const std::string xml = folder_multistatus(c.folder, children, c.prefix, c.extra);
    EXPECT_EQ(xml.size(), c.size) << c.folder;
    EXPECT_EQ(sha256_hex(xml), c.sha256) << c.folder;
    // Drops the extra text and the 16-byte "</D:multistatus>" closing tag, then closes the
    // document again.
    const std::string without_extra = xml.substr(0, xml.size() - c.extra.size() - 16) + "</D:multistatus>";
    EXPECT_TRUE(well_formed(without_extra)) << c.folder;

    // Read back, the folder's own entry and then each child's, from the
    // records themselves: a folder only when the type is exactly "folder",
    // a missing or negative size as 0.
    std::vector<ExpectedEntry> entries = {{.path = c.folder, .is_folder = true, .length = "0"}};
    for (const api::DriveNode& child : children) {
      entries.push_back({.path = child.path,
                         .is_folder = child.type == "folder",
                         .length = std::to_string(child.size && *child.size > 0 ? *child.size : 0),
                         .etag = child.etag,
                         .modified = child.updated_at,
                         .created = child.created_at});
    }
    expect_entries(without_extra, c.prefix, entries);

    // Each href is the escaped drive_href of the path, in order.
    std::size_t pos = 0;
    for (const api::DriveNode& child : children) {
      const std::string href = "<D:href>" + xml_escape(drive_href(c.prefix, child.path)) + "</D:href>";
      // Searching on from the previous match proves the hrefs come in child order.
      pos = xml.find(href, pos);
      ASSERT_NE(pos, std::string::npos) << href;
    }

    // The same bytes from a listing of views over stored texts, as the
    // cache builds it (texts with escapes read as records), as for the
    // records those texts read as.
    std::vector<api::DriveNode> stored;
    std::size_t viewed = 0;
    // Serialises each child to JSON into one contiguous block and records each text's offset and
    // length; it also reads each text back as the record used when no view can be made.
    auto make_listing = [&] {
      LargeVector<char> block;
      std::vector<std::pair<std::size_t, std::size_t>> places;
      stored.clear();
      for (const api::DriveNode& child : children) {
        const std::string text = *child.to_json();
        places.emplace_back(block.size(), text.size());
        block.insert(block.end(), text.begin(), text.end());
        std::string path;
        stored.push_back(**api::DriveNode::from_stored_text(text, path));
      }
      // Each entry as places in the block, as the cache keeps them.
      const std::string_view texts(block.data(), block.size());
      // Turns a view into its offset and length within the block; an absent field becomes a
      // default Place.
      const auto place_of = [&](std::optional<std::string_view> view) {
        if (!view) return api::NodeListing::Place{};
        return api::NodeListing::Place{static_cast<std::uint32_t>(view->data() - texts.data()),
                                       static_cast<std::uint32_t>(view->size())};
      };
      LargeVector<api::NodeListing::Entry> entries;
      std::vector<api::DriveNode> records;
      viewed = 0;
      for (std::size_t i = 0; i < children.size(); ++i) {
        // A text the canonical reader can view becomes an entry of places into the block; any
        // other is stored as a whole record and the entry points at it by index.
        auto view = api::read_canonical_node_view(texts.substr(places[i].first, places[i].second));
        api::NodeListing::Entry entry;
        if (view) {
          entry = {place_of(view->name),
                   place_of(view->path),
                   place_of(view->type),
                   place_of(view->etag),
                   place_of(view->updated_at),
                   place_of(view->created_at),
                   view->size};
          ++viewed;
        } else {
          entry.record = static_cast<std::uint32_t>(records.size());
          records.push_back(stored[i]);
        }
        entries.push_back(entry);
      }
      return api::NodeListing(std::move(block), std::move(entries), std::move(records));
    };
    const api::NodeListing listing = make_listing();
    // More than half the entries must be views, so the view path is really exercised.
    EXPECT_GT(viewed, children.size() / 2);
    // The listing-based builder must give the same bytes as the record-based one over the records
    // the texts read as.
    EXPECT_EQ(folder_listing_multistatus(c.folder, listing, c.prefix, c.extra),
              folder_multistatus(c.folder, stored, c.prefix, c.extra))
        << c.folder;

    // Made piece by piece, for an answer written as it is made: the length
    // counted first is exact, and the pieces add up to the same bytes
    // whatever their size.
    const std::string whole = folder_multistatus(c.folder, stored, c.prefix, c.extra);
    for (std::size_t piece : {1, 700, 4096, 1 << 20}) {
      // Each round gets its own listing from make_listing.
      FolderDocument document(c.folder, make_listing(), c.prefix, c.extra);
      // size() is known before any piece is made.
      EXPECT_EQ(document.size(), whole.size()) << c.folder << ", pieces of " << piece;
      std::string pieced;
      std::string next;
      std::size_t pieces = 0;
      for (bool more = true; more; ++pieces) {
        next.clear();
        // append_next adds at least piece bytes, except on the call that returns false.
        more = document.append_next(next, piece);
        EXPECT_TRUE(!more || next.size() >= piece) << pieces;
        pieced += next;
      }
      EXPECT_TRUE(pieced == whole) << c.folder << ", pieces of " << piece;
      if (piece == 1) {
        // With one-byte pieces the number of calls is pinned at the children's count plus 2.
        EXPECT_EQ(pieces, children.size() + 2);
      }
    }

    // Rebuilds the document from propfind_entry and node_props and compares byte by byte, showing
    // 80 bytes on each side of the first difference.
    std::string expected = kHead + "<D:multistatus xmlns:D=\"DAV:\">" +
                           propfind_entry(EntryProps{.path = c.folder, .is_folder = true}, c.prefix);
    for (const api::DriveNode& child : children) expected += propfind_entry(node_props(child), c.prefix);
    expected += c.extra + "</D:multistatus>";
    ASSERT_EQ(xml.size(), expected.size()) << c.folder;
    std::size_t at = 0;
    while (at < xml.size() && xml[at] == expected[at]) ++at;
    EXPECT_EQ(at, xml.size()) << "first difference: " << xml.substr(at > 80 ? at - 80 : 0, 160);
  }
}

TEST(SmallDocuments, ResourceServerRootAndLockDiscovery) {
  EXPECT_EQ(resource_multistatus("<D:response/>"),
            kHead + "<D:multistatus xmlns:D=\"DAV:\"><D:response/></D:multistatus>");

  // Only the path part of the argument appears in the href: the query and fragment are dropped.
  EXPECT_EQ(server_root_multistatus("/drive?a=<b>#c"),
            kHead +
                "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/drive</D:href><D:propstat><D:prop>"
                "<D:displayname>drive</D:displayname><D:resourcetype><D:collection/></D:resourcetype>"
                "<D:getcontentlength>0</D:getcontentlength>"
                "<D:getlastmodified>Thu, 01 Jan 1970 00:00:00 GMT</D:getlastmodified></D:prop>"
                "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>");
  // Markup characters in the argument still give a well-formed document.
  EXPECT_TRUE(well_formed(server_root_multistatus("/<&>'\"")));

  const std::string token = "opaquelocktoken:6f1c3b0e-8d2a-4c5e-9b7f-0a1b2c3d4e5f";
  // The lock root href is XML-escaped but not percent-encoded, and the timeout matches the
  // one-hour lock lifetime.
  EXPECT_EQ(lock_discovery_body(kPrefix + "/a&b.docx", token),
            kHead +
                "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock><D:locktype><D:write/></D:locktype>"
                "<D:lockscope><D:exclusive/></D:lockscope><D:depth>infinity</D:depth>"
                "<D:timeout>Second-3600</D:timeout><D:locktoken><D:href>" +
                token + "</D:href></D:locktoken><D:lockroot><D:href>" + kPrefix +
                "/a&amp;b.docx</D:href></D:lockroot></D:activelock></D:lockdiscovery></D:prop>");
}

TEST(Proppatch, WindowsBodyGetsItsPropertiesBack) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:propertyupdate xmlns:D=\"DAV:\" "
      "xmlns:Z=\"urn:schemas-microsoft-com:\"><D:set><D:prop><Z:Win32CreationTime>Tue, 03 Mar 2026 14:05:09 GMT"
      "</Z:Win32CreationTime><Z:Win32LastAccessTime>Tue, 03 Mar 2026 14:05:09 GMT</Z:Win32LastAccessTime>"
      "<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes></D:prop></D:set></D:propertyupdate>";
  // Each set property comes back empty under 200, and the client's Z declaration is copied onto
  // multistatus.
  EXPECT_EQ(proppatch_multistatus("Jobs/a b.txt", body, kPrefix),
            kHead + "<D:multistatus xmlns:D=\"DAV:\" xmlns:Z=\"urn:schemas-microsoft-com:\"><D:response><D:href>" +
                kPrefix +
                "/Jobs/a%20b.txt</D:href><D:propstat><D:prop><Z:Win32CreationTime/>"
                "<Z:Win32LastAccessTime/><Z:Win32FileAttributes/></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                "</D:propstat></D:response></D:multistatus>");
}

TEST(Proppatch, EmptyOrPropLessBodiesGetAnEmptyProp) {
  // Bodies with no usable prop still give one empty prop and a single D declaration.
  for (const std::string body : {"", "<x/>", "not xml at all", "<D:propertyupdate xmlns:D=\"DAV:\"/>"}) {
    const std::string xml = proppatch_multistatus("a", body, kPrefix);
    EXPECT_NE(xml.find("<D:prop></D:prop>"), std::string::npos) << body;
    EXPECT_EQ(xml.find("xmlns:D=\"DAV:\""), xml.rfind("xmlns:D=\"DAV:\"")) << "one D declaration: " << xml;
    EXPECT_TRUE(well_formed(xml));
  }
}

TEST(Proppatch, ScansTheBodyAsTextNotAsXml) {
  const std::string pu = "<D:propertyupdate xmlns:D=\"DAV:\">";
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> properties;
    std::string declarations;
  };
  // Each case's names and declarations are what the text scan yields; in several cases that
  // differs from what an XML parser would read, as the case names say.
  const Case cases[] = {
      {"set and remove, each name once",
       pu + "<D:set><D:prop><a/></D:prop></D:set><D:remove><D:prop><a/><b/>"
            "</D:prop></D:remove></D:propertyupdate>",
       {"a", "b"},
       " xmlns:D=\"DAV:\""},
      {"values and nested elements are passed over",
       pu + "<D:set><D:prop><a><b/><c/></a><d>x<e/></d><f a='1'/></D:prop></D:set>",
       {"a", "d", "f"},
       " xmlns:D=\"DAV:\""},
      {"an unclosed property does not hide the next",
       pu + "<D:prop><a>text<b/></D:prop>",
       {"a", "b"},
       " xmlns:D=\"DAV:\""},
      {"comments and instructions are not understood",
       pu + "<D:prop><!-- <x/> --><?pi?><a/></D:prop>",
       {"x", "a"},
       " xmlns:D=\"DAV:\""},
      {"an empty prop element reaches to the next closing prop",
       pu + "<D:remove><D:prop/></D:remove><D:set><D:prop><x/></D:prop></D:set>",
       {"D:set", "D:prop", "x"},
       " xmlns:D=\"DAV:\""},
      {"any prefix of prop, closing text exact", "<p:prop><a/></p:prop ><b/></q:prop><c/>", {"a", "b"}, ""},
      {"no closing prop: nothing", pu + "<D:prop><a/>", {}, " xmlns:D=\"DAV:\""},
      {"names end at Unicode white space",
       "<prop><a\xC2\xA0x/><b\xE3\x80\x80y></b\xE3\x80\x80y></prop>",
       {"a", "b"},
       ""},
      {"default namespace and trailing slash",
       "<propertyupdate xmlns=\"DAV:\"/><prop><n/></prop>",
       {"n"},
       " xmlns=\"DAV:\""},
      {"invalid names are dropped",
       "<prop><a\"b/><1x/><ok/><&amp;/><a=b/><-x/><\xC3\xA9t\xC3\xA9/></prop>",
       {"ok", "\xC3\xA9t\xC3\xA9"},
       ""},
      {"names with an unbound prefix are dropped",
       "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:prop><Q:x/><Z:y/><D:z/><xml:lang/><xmlns:w/>"
       "<a:b:c/></D:prop>",
       {"Z:y", "D:z", "xml:lang"},
       " xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\""},
      {"only well-formed declarations are copied",
       "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:A=\"a\"b\" xmlns:B='x' xmlns:C=\"a&b\" xmlns:E=\"a&amp;b\" "
       "xmlnsfoo=\"x\" xmlns:xml=\"x\" xmlns:F=\"\" xmlns=\"\" xmlns:D=\"urn:again\" xmlns:G=\"\x01\" "
       "xmlns:H=\"http://www.w3.org/2000/xmlns/\" xmlns:I=\"&#x68;ttp://www.w3.org/XML/1998/namespace\" "
       "xmlns:J=\"&#0;\" xmlns:K = \"k\" xmlns:L=\"l\"x>",
       {},
       " xmlns:D=\"DAV:\" xmlns:B='x' xmlns:E=\"a&amp;b\" xmlns=\"\""},
  };
  for (const Case& c : cases) {
    ProppatchNames names = scan_proppatch(c.body);
    EXPECT_EQ(names.properties, c.properties) << c.name;
    EXPECT_EQ(names.declarations, c.declarations) << c.name;
    // Whatever the scan finds, the answer built from it must be well-formed.
    EXPECT_TRUE(well_formed(proppatch_multistatus("x", c.body, kPrefix))) << c.name;
  }
}

// When the client binds D itself, its declaration takes the place of the builder's own, so D is
// declared once, with the client's quoting.
TEST(Proppatch, ClientBindingOfDReplacesTheDefault) {
  const std::string xml =
      proppatch_multistatus("", "<A:propertyupdate xmlns:A=\"urn:a\" xmlns:D='DAV:'><A:prop><A:x/></A:prop>", kPrefix);
  EXPECT_TRUE(xml.starts_with(kHead + "<D:multistatus xmlns:A=\"urn:a\" xmlns:D='DAV:'><D:response><D:href>" + kPrefix +
                              "/</D:href>"))
      << xml;
  EXPECT_NE(xml.find("<D:prop><A:x/></D:prop>"), std::string::npos);
  EXPECT_TRUE(well_formed(xml));
}

TEST(Proppatch, GarbageAlwaysGetsWellFormedXml) {
  // Bodies with invalid bytes, a NUL, runs of "<", stray closing tags and cut UTF-8.
  const std::string bodies[] = {
      std::string("\xFF\xFE<prop><\0/></prop>", 19),
      "<prop><<<<<</prop>",
      "<prop></prop></prop><prop>",
      "propertyupdate xmlns:x=\"]]>\" <prop><x:y/></prop>",
      "<prop><a></a></a><b></prop>",
      "<prop><</>></prop>",
      "<prop>\xC3</prop>",
      "<prop><a\xFF/></prop>",
  };
  for (const std::string& body : bodies) {
    EXPECT_TRUE(well_formed(proppatch_multistatus("a&b", body, kPrefix))) << body;
  }
}

// Bodies shaped to make a naive scan quadratic finish promptly (the test
// would otherwise run for hours).
TEST(Proppatch, LargeHostileBodiesStayLinear) {
  // Each body is about one MiB.
  const std::size_t n = 1 << 20;
  // Many "<", growing unclosed names, long runs of "<" inside a closing tag, repeated "</", and
  // "<" before a prop.
  const std::string bodies[] = {
      "<prop>" + std::string(n, '<') + "</prop>",
      "<prop>" +
          [&] {
            std::string s;
            while (s.size() < n) s += "<a" + std::to_string(s.size());
            return s;
          }() +
          "</prop>",
      "<prop>" + std::string(n / 2, '<') + "</" + std::string(n / 2, '<') + "></prop>",
      "<prop><a>" +
          [&] {
            std::string s;
            while (s.size() < n) s += "</</";
            return s;
          }(),
      std::string(n, '<') + "prop>",
  };
  for (const std::string& body : bodies) {
    EXPECT_TRUE(well_formed(proppatch_multistatus("a", body, kPrefix)));
  }
}

// Every prop element counts, however far into the body it lies, and many
// properties are all answered.
TEST(Proppatch, LargeBodiesAreScannedWhole) {
  // The late prop lies more than 3 MiB into the body and must still count.
  ProppatchNames far = scan_proppatch("<prop><early/>" + std::string(3 << 20, ' ') + "</prop><prop><late/></prop>");
  EXPECT_EQ(far.properties, (std::vector<std::string>{"early", "late"}));

  std::string body = "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>";
  std::vector<std::string> expected;
  // 100000 distinct names, zero-padded to six digits, must all come back in order.
  for (int i = 0; i < 100000; ++i) {
    expected.push_back(fmt::format("Z:p{:06}", i));
    body += "<" + expected.back() + "/>";
  }
  body += "</D:prop></D:set></D:propertyupdate>";
  EXPECT_EQ(scan_proppatch(body).properties, expected);
}

// A body scanned in pieces, split anywhere (inside a character too), names
// what the whole body names.
TEST(Proppatch, PiecesGiveWhatTheWholeBodyGives) {
  const std::string pu = "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z='urn:z'>";
  const std::string bodies[] = {
      pu + "<D:set><D:prop><Z:a>v</Z:a><Z:b/></D:prop></D:set><D:remove><D:prop><Z:c/></D:prop></D:remove>",
      pu + "<D:prop><a><b/><c/></a><d>x<e/></d><f a='1'/></D:prop>",
      pu + "<D:prop><a>text<b/></D:prop>",
      "<prop><a\xC2\xA0x/><b\xE3\x80\x80y></b\xE3\x80\x80y><\xC3\xA9t\xC3\xA9/></prop>",
      "<prop><a<b>x</a<b><c/></prop>",
      "<prop><x<y></x<y></prop><prop><q/></p:prop>",
      "<prop><a></a></a><b></prop><prop><</>><c/></prop>",
      "\xFF\xFE<prop><\xE3\x80/><ok/></prop>",
      "<p:prop><a/></p:prop ><b/></q:prop><c/>",
      "<prop><a/></D:prop",
  };
  for (const std::string& body : bodies) {
    const ProppatchNames whole = scan_proppatch(body);
    // Each body is fed in pieces of several sizes, including 1, so every multi-byte character is
    // split somewhere.
    for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 64u}) {
      ProppatchScanner scanner;
      // substr clamps the last piece to what is left of the body.
      for (std::size_t i = 0; i < body.size(); i += piece) scanner.feed(std::string_view(body).substr(i, piece));
      EXPECT_EQ(scanner.finish(), whole) << "pieces of " << piece << ": " << body;
    }
  }
}

}  // namespace
}  // namespace drive_core::webdav
