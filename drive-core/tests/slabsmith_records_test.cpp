// SlabSmith select list and page statement, slab records, the photo search
// on a real folder, the cursor file and the status text. What follows a page
// is slabsmith_run_plan_test.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/flat_record.hpp"
#include "connectors/photo_files.hpp"
#include "connectors/state_file.hpp"
#include "log.hpp"
#include "slabsmith/column_map.hpp"
#include "slabsmith/counts.hpp"
#include "slabsmith/cursor.hpp"
#include "slabsmith/photo.hpp"
#include "slabsmith/slab_record.hpp"
#include "temp_root.hpp"
#include "test_files.hpp"

namespace drive_core::slabsmith {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using namespace connectors;

// Column names as a full installation reports them for dbo.Slabs, in the order their items appear
// in the select list; Template and RowVersion are reported but give no select item, though
// Template is still required (see the refusal cases).
const std::vector<std::string> kAllColumns = {"SlabID",
                                              "ParentSlabUID",
                                              "InventoryID",
                                              "Name",
                                              "Material",
                                              "Manufacturer",
                                              "Product",
                                              "Finish",
                                              "Lot",
                                              "Origin",
                                              "Rack",
                                              "Position",
                                              "Status",
                                              "Thickness$Nominal",
                                              "Thickness$Actual",
                                              "Length$Actual",
                                              "Width$Actual",
                                              "Length$Nominal",
                                              "Width$Nominal",
                                              "Consignment",
                                              "Job Type$InJob",
                                              "Job Type$HoldDate",
                                              "Price/Slab",
                                              "Price/Area",
                                              "Cost/Area",
                                              "Landed Cost",
                                              "ValidFrom",
                                              "Template",
                                              "RowVersion"};

// The expected list has 27 items, one per row position used below (slab_id at 0 up to changed_at
// at 26). GUIDs become varchar(36), measures and prices float, flags bit, and the dates ISO 8601
// text through style 126; plain columns pass as bracketed names, and every alias is snake_case.
const std::string kFullSelectList =
    "CONVERT(varchar(36), [SlabID]) AS [slab_id], CONVERT(varchar(36), [ParentSlabUID]) AS "
    "[parent_slab_id], [InventoryID] AS [inventory_id], [Name] AS [name], [Material] AS [material], "
    "[Manufacturer] AS [manufacturer], [Product] AS [product], [Finish] AS [finish], [Lot] AS [lot], "
    "[Origin] AS [origin], [Rack] AS [rack], CAST([Position] AS float) AS [position], [Status] AS "
    "[status], [Thickness$Nominal] AS [thickness_nominal], CAST([Thickness$Actual] AS float) AS "
    "[thickness_actual], CAST([Length$Actual] AS float) AS [length_actual], CAST([Width$Actual] AS "
    "float) AS [width_actual], [Length$Nominal] AS [length_nominal], [Width$Nominal] AS "
    "[width_nominal], CAST([Consignment] AS bit) AS [consignment], CAST([Job Type$InJob] AS bit) AS "
    "[in_job], CONVERT(varchar(33), [Job Type$HoldDate], 126) AS [hold_date], CAST([Price/Slab] AS "
    "float) AS [price_per_slab], CAST([Price/Area] AS float) AS [price_per_area], CAST([Cost/Area] AS "
    "float) AS [cost_per_area], CAST([Landed Cost] AS float) AS [landed_cost], CONVERT(varchar(27), "
    "[ValidFrom], 126) AS [changed_at]";

// Returns a copy with f applied to each byte; the byte goes through unsigned char first because
// tolower and toupper are undefined for negative values other than EOF.
std::vector<std::string> transformed(std::vector<std::string> names, int (*f)(int)) {
  for (auto& n : names) {
    for (char& c : n) c = static_cast<char>(f(static_cast<unsigned char>(c)));
  }
  return names;
}

// Returns a copy with every name that exactly equals one in gone removed; names in gone that are
// absent are ignored, and the comparison is case-sensitive.
std::vector<std::string> without(std::vector<std::string> names, std::vector<std::string> gone) {
  std::erase_if(names, [&](const std::string& n) { return std::find(gone.begin(), gone.end(), n) != gone.end(); });
  return names;
}

TEST(SlabSelectList, FromTheInstallationsColumns) {
  EXPECT_EQ(build_slab_select_list(kAllColumns).value(), kFullSelectList);
  // Letter case of the reported names does not matter; the items keep the
  // map's own bracketed names.
  EXPECT_EQ(build_slab_select_list(transformed(kAllColumns, ::tolower)).value(), kFullSelectList);
  EXPECT_EQ(build_slab_select_list(transformed(kAllColumns, ::toupper)).value(), kFullSelectList);

  // A missing optional column turns its item into NULL under the same alias and in the same place,
  // so the item count and order do not change.
  std::string partial = kFullSelectList;
  // Replaces the first occurrence only; if from is not found, find gives npos and
  // std::string::replace throws, so a mistyped expectation fails loudly.
  auto replace = [&](const std::string& from, const std::string& to) {
    partial.replace(partial.find(from), from.size(), to);
  };
  replace("CONVERT(varchar(36), [ParentSlabUID]) AS [parent_slab_id]", "NULL AS [parent_slab_id]");
  replace("CAST([Landed Cost] AS float) AS [landed_cost]", "NULL AS [landed_cost]");
  EXPECT_EQ(build_slab_select_list(without(kAllColumns, {"ParentSlabUID", "Landed Cost"})).value(), partial);
  // A name that only resembles a source column ("Landed  Cost", "LandedCost") is no match.
  auto near = without(kAllColumns, {"Landed Cost"});
  near.push_back("LandedCost");
  // Only the landed_cost item is checked here: LandedCost is an extra, unmatched name, and the
  // column it resembles is absent.
  EXPECT_NE(build_slab_select_list(near).value().find("NULL AS [landed_cost]"), std::string::npos);
}

// SlabID, InventoryID, ValidFrom and Template must all be present; the first one missing is named
// in the error, and no list is built.
TEST(SlabSelectList, RefusesAnInstallationWithoutARequiredColumn) {
  struct Case {
    std::vector<std::string> columns;
    std::string message;
  };
  // With both ValidFrom and Template gone, ValidFrom is named, and an empty list names SlabID, so
  // the checks run in a fixed order. The last case shows that SlabIDs does not count as SlabID.
  const Case cases[] = {
      {{}, "dbo.Slabs has no SlabID column: this SlabSmith version is not supported"},
      {without(kAllColumns, {"Template"}), "dbo.Slabs has no Template column: this SlabSmith version is not supported"},
      {without(kAllColumns, {"ValidFrom", "Template"}),
       "dbo.Slabs has no ValidFrom column: this SlabSmith version is not supported"},
      {without(kAllColumns, {"InventoryID"}),
       "dbo.Slabs has no InventoryID column: this SlabSmith version is not supported"},
      {{"SlabIDs", "InventoryID", "ValidFrom", "Template"},
       "dbo.Slabs has no SlabID column: this SlabSmith version is not supported"},
  };
  for (const Case& c : cases) {
    auto list = build_slab_select_list(c.columns);
    ASSERT_FALSE(list.has_value());
    // chain() gives the full message text compared against the case.
    EXPECT_EQ(list.error().chain(), c.message);
  }
}

// The list is placed verbatim between TOP (@P1) and FROM. @P2 and @P3 are the saved changed_at and
// slab_id: with @P2 NULL every non-template row qualifies, otherwise only rows after (ValidFrom,
// SlabID) in the ORDER BY order. When @P3 is NULL, the equal-ValidFrom branch compares against
// NULL and is never true, so only strictly later dates follow.
TEST(SlabSelectList, PageStatementAroundTheList) {
  EXPECT_EQ(slab_page_query("A AS [a], B AS [b]"),
            "SELECT TOP (@P1) A AS [a], B AS [b] FROM dbo.Slabs WHERE [Template] = 0 AND (@P2 IS NULL OR "
            "[ValidFrom] > CONVERT(datetime2, @P2, 126) OR ([ValidFrom] = CONVERT(datetime2, @P2, 126) AND "
            "[SlabID] > CONVERT(uniqueidentifier, @P3))) ORDER BY [ValidFrom], [SlabID]");
}

// A page row with every cell NULL but the ones given (column-map positions
// from 0).
std::vector<Cell> row_with(std::vector<std::pair<std::size_t, Cell>> cells, std::size_t size = 27) {
  // The default size of 27 is the number of select items; row.at throws if a test gives a position
  // past the end.
  std::vector<Cell> row(size, Null{});
  for (auto& [at, cell] : cells) row.at(at) = std::move(cell);
  return row;
}

// Every member set to null. The members are sorted by name, not in select-list order, so the
// expected text is compared against to_json output in that order.
constexpr const char* kAllNull =
    "{\"changed_at\":null,\"consignment\":null,\"cost_per_area\":null,\"finish\":null,\"hold_date\":null,"
    "\"in_job\":null,\"inventory_id\":null,\"landed_cost\":null,\"length_actual\":null,\"length_nominal\":"
    "null,\"lot\":null,\"manufacturer\":null,\"material\":null,\"name\":null,\"origin\":null,"
    "\"parent_slab_id\":null,\"position\":null,\"price_per_area\":null,\"price_per_slab\":null,"
    "\"product\":null,\"rack\":null,\"slab_id\":null,\"status\":null,\"thickness_actual\":null,"
    "\"thickness_nominal\":null,\"width_actual\":null,\"width_nominal\":null}";

// value must already be JSON text, with strings in quotes; a member name missing from kAllNull
// makes find return npos and the replace throw.
std::string all_null_but(const std::string& member, const std::string& value) {
  std::string text = kAllNull;
  const std::string from = "\"" + member + "\":null";
  text.replace(text.find(from), from.size(), "\"" + member + "\":" + value);
  return text;
}

// Each case sets one cell and checks the whole object, so a value put under the wrong member also
// fails.
TEST(SlabRecord, ValueRulesPerCell) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::size_t at;
    Cell cell;
    std::string member;
    std::string json;
  };
  // Texts are trimmed, and a text that is empty after trimming becomes null. GUIDs are trimmed and
  // lower-cased, while other ids keep their case. Floats use the shortest form but keep a fraction
  // (20.0) and the sign of zero, large values use an exponent (1e+21), and NaN and infinities
  // become null. changed_at text is passed on unchanged.
  const Case cases[] = {
      {3, std::string("  Calacatta Gold \t"), "name", "\"Calacatta Gold\""},
      {3, std::string("   "), "name", "null"},
      {3, std::string(""), "name", "null"},
      // Unicode white space: NBSP, ideographic space, line separator, NEL.
      {3, std::string("\xC2\xA0\xE3\x80\x80Nero\xE2\x80\xA8\xC2\x85"), "name", "\"Nero\""},
      // Zero-width space is not white space.
      {3, std::string("\xE2\x80\x8BNero"), "name", "\"\xE2\x80\x8BNero\""},
      {0, std::string("8F1C2A9E-0B3D-4E5F-A6B7-C8D9E0F1A2B3"), "slab_id", "\"8f1c2a9e-0b3d-4e5f-a6b7-c8d9e0f1a2b3\""},
      {1, std::string(" ABCDEF00-0000-0000-0000-00000000000A "), "parent_slab_id",
       "\"abcdef00-0000-0000-0000-00000000000a\""},
      {2, std::string("INV-ABC"), "inventory_id", "\"INV-ABC\""},
      {11, 20.0, "position", "20.0"},
      {14, 3.0e-1, "thickness_actual", "0.3"},
      {15, 3050.5, "length_actual", "3050.5"},
      {16, -0.0, "width_actual", "-0.0"},
      {22, 1e21, "price_per_slab", "1e+21"},
      {23, kNaN, "price_per_area", "null"},
      {24, kInf, "cost_per_area", "null"},
      {25, -kInf, "landed_cost", "null"},
      {19, true, "consignment", "true"},
      {20, false, "in_job", "false"},
      // Only texts, 64-bit floats and bits are taken.
      {13, std::int64_t{20}, "thickness_nominal", "null"},
      {13, Unsupported{}, "thickness_nominal", "null"},
      {26, std::string("2024-03-01T10:20:30.1234567"), "changed_at", "\"2024-03-01T10:20:30.1234567\""},
  };
  for (const Case& c : cases) {
    auto row = row_with({{c.at, c.cell}});
    // Streaming member and json names the failing case, since every case shares one EXPECT.
    EXPECT_EQ(to_json(slab_row_to_json(row)), all_null_but(c.member, c.json)) << c.member << " " << c.json;
  }
}

// Cells past the end of a short row read as null, and even an empty row yields all 27 members.
TEST(SlabRecord, ShortRowsStillCarryEveryKey) {
  std::vector<Cell> three = {std::string("a"), Null{}, std::string("INV")};
  std::string expected = all_null_but("slab_id", "\"a\"");
  // 19 is the length of "\"inventory_id\":null", the text being replaced.
  expected.replace(expected.find("\"inventory_id\":null"), 19, "\"inventory_id\":\"INV\"");
  EXPECT_EQ(to_json(slab_row_to_json(three)), expected);
  EXPECT_EQ(to_json(slab_row_to_json({})), kAllNull);
}

using SlabSmithPhoto = testing::TempRoot;

// Where the search found a photo, if it did.
std::optional<fs::path> found_path(const fs::path& folder, std::string_view id) {
  // Reduces the search to the found path and drops the flag that records whether a link was seen.
  const PhotoSearch search = find_slabsmith_photo(folder, id);
  return search.photo ? std::optional<fs::path>(search.photo->path()) : std::nullopt;
}

// Within a slab folder, candidate names are tried in a fixed order and the first usable one wins:
// partialResEnhanced.jpg before Enhanced.jpg, and partialRes.jpg before Image.jpg. A candidate is
// skipped if it is empty, is a folder, or is larger than kMaxPhotoBytes.
TEST_F(SlabSmithPhoto, NameOrderSizesAndFolders) {
  const std::string id = "8f1c2a9e-0b3d-4e5f-a6b7-c8d9e0f1a2b3";
  const fs::path lower = root_ / id;
  EXPECT_EQ(found_path(root_, id), std::nullopt);

  // Image.jpg alone would be found, but partialRes.jpg outranks it.
  file(lower / "Image.jpg", 10);
  file(lower / "partialRes.jpg", 10);
  EXPECT_EQ(found_path(root_, id), lower / "partialRes.jpg");
  file(lower / "partialResEnhanced.jpg", 0);  // empty: passed over
  EXPECT_EQ(found_path(root_, id), lower / "partialRes.jpg");
  fs::remove(lower / "partialRes.jpg");
  fs::create_directories(lower / "partialRes.jpg");  // a folder: passed over
  // One byte over the limit, so it is passed over and Enhanced.jpg is found instead.
  file(lower / "partialResEnhanced.jpg", kMaxPhotoBytes + 1);
  file(lower / "Enhanced.jpg", 100);
  EXPECT_EQ(found_path(root_, id), lower / "Enhanced.jpg");
  file(lower / "partialResEnhanced.jpg", kMaxPhotoBytes);  // exactly the limit
  EXPECT_EQ(found_path(root_, id), lower / "partialResEnhanced.jpg");
  // FoundPhoto keeps the photos folder and the path relative to it; false means no link was met on
  // the way.
  EXPECT_EQ(find_slabsmith_photo(root_, id),
            (PhotoSearch{FoundPhoto{root_, fs::path(id) / "partialResEnhanced.jpg"}, false}));

  // An id sent in upper case finds the lower-case folder first; names are
  // case-sensitive, so "image.jpg" is not "Image.jpg".
  const std::string upper_id = "ABCDEF00-0000-0000-0000-00000000000A";
  // Wrong letter case, so the lower-case folder gives nothing and the search goes on to the folder
  // named exactly as sent.
  file(root_ / "abcdef00-0000-0000-0000-00000000000a" / "image.jpg", 5);
  EXPECT_EQ(found_path(root_, upper_id), std::nullopt);
  file(root_ / upper_id / "thumbnail.png", 5);
  EXPECT_EQ(found_path(root_, upper_id), root_ / upper_id / "thumbnail.png");
  // Once the lower-case folder has a usable photo, it wins over the folder named as sent.
  file(root_ / "abcdef00-0000-0000-0000-00000000000a" / "Image.png", 5);
  EXPECT_EQ(found_path(root_, upper_id), root_ / "abcdef00-0000-0000-0000-00000000000a" / "Image.png");
}

// Below the photos folder no link is followed: a link named like a photo,
// or a slab folder that is a link, would send whatever file it names. A
// link is noted, so the run can say why the photo was not sent; the folder
// itself may be a link (a share mounted elsewhere).
TEST_F(SlabSmithPhoto, LinksAreRefusedAndIdsStayInTheFolder) {
  file(root_ / "elsewhere" / "Image.jpg", 7);
  fs::create_directories(root_ / "photos" / "linked");
  // One link points at a real, non-empty photo and one at a file that does not exist; both stand
  // in names the search tries.
  fs::create_symlink(root_ / "elsewhere" / "Image.jpg", root_ / "photos" / "linked" / "partialRes.jpg");
  fs::create_symlink(root_ / "missing.jpg", root_ / "photos" / "linked" / "partialResEnhanced.jpg");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "photos" / "folder-link");
  // mkfifo returns 0 on success; the FIFO takes a photo name but is not a regular file, so it
  // yields no photo.
  ASSERT_EQ(::mkfifo((root_ / "photos" / "linked" / "Enhanced.jpg").c_str(), 0600), 0);
  fs::create_directory_symlink(root_ / "photos", root_ / "photos-link");
  const fs::path photos = root_ / "photos";

  struct Case {
    const char* what;
    fs::path folder;
    std::string id;
    PhotoSearch search;
  };
  // The link flag can be set with no photo found, which is what lets a run say why nothing was
  // sent; a plain missing folder leaves it false.
  const Case cases[] = {
      {"links in the photos' places, and a FIFO", photos, "linked", PhotoSearch{std::nullopt, true}},
      {"a slab folder that is a link", photos, "folder-link", PhotoSearch{std::nullopt, true}},
      {"nothing there", photos, "none", PhotoSearch{std::nullopt, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_slabsmith_photo(c.folder, c.id), c.search) << c.what;

  // A later name that is a photo is still found, the link noted beside it.
  file(photos / "linked" / "thumbnail.png", 3);
  // thumbnail.png comes after the refused names in the order, so the search went past them and the
  // flag stays set beside the result.
  EXPECT_EQ(find_slabsmith_photo(photos, "linked"),
            (PhotoSearch{FoundPhoto{photos, fs::path("linked") / "thumbnail.png"}, true}));
  // Through a photos folder that is itself a link.
  file(photos / "x" / "Image.jpg", 5);
  // The folder is kept as given (the link path), not resolved to its target, and going through it
  // does not set the flag.
  EXPECT_EQ(find_slabsmith_photo(root_ / "photos-link", "x"),
            (PhotoSearch{FoundPhoto{root_ / "photos-link", fs::path("x") / "Image.jpg"}, false}));

  // An id that is not one plain name never leaves the photos folder.
  file(root_ / "outside" / "Image.jpg", 5);
  // Confirms x has a photo, so each refusal below comes from the id itself and not from an empty
  // folder.
  EXPECT_NE(found_path(photos, "x"), std::nullopt);
  // Empty and dot ids, either slash, a drive-style prefix and the root all give an empty
  // PhotoSearch: no photo and no link noted.
  for (const char* id : {"", ".", "..", "../outside", "..\\outside", "x/..", "c:x", "x\\", "/"}) {
    EXPECT_EQ(find_slabsmith_photo(photos, id), PhotoSearch{}) << id;
  }
  // An id with an embedded NUL byte finds nothing, even though its text up to the NUL is the
  // usable id x.
  EXPECT_EQ(found_path(photos, std::string("x\0", 2)), std::nullopt);
}

// A cursor is a JSON object whose changed_at and slab_id are strings, null or absent. White space
// around the object and unknown members, nested ones included, are accepted. Duplicate keys, wrong
// types, trailing text, broken JSON, empty input, a bare null and invalid UTF-8 are refused.
TEST(CursorFile, TextForms) {
  struct Case {
    std::string text;
    std::optional<Cursor> cursor;  // none: invalid
  };
  const Case cases[] = {
      {R"({"changed_at":"2024-03-01T10:20:30.123","slab_id":"8f1c"})", Cursor{"2024-03-01T10:20:30.123", "8f1c"}},
      {R"({"changed_at":null,"slab_id":null})", Cursor{}},
      {R"({})", Cursor{}},
      {R"( {"changed_at":"t"} )", Cursor{"t", std::nullopt}},
      {R"({"slab_id":"s","other":[1,{"x":2}]})", Cursor{std::nullopt, "s"}},
      {R"({"changed_at":"a","changed_at":"b"})", std::nullopt},
      {R"({"changed_at":5})", std::nullopt},
      {R"({"changed_at":"t"} x)", std::nullopt},
      {R"([1,2)", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"{\"slab_id\":\"\xFF\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto cursor = decode_cursor(c.text);
    if (c.cursor) {
      // On an unexpected refusal, the error chain is printed with the input.
      ASSERT_TRUE(cursor.has_value()) << c.text << ": " << cursor.error().chain();
      EXPECT_EQ(*cursor, *c.cursor) << c.text;
    } else {
      EXPECT_FALSE(cursor.has_value()) << c.text;
    }
  }
  // Members are written changed_at first with quotes escaped, and an absent field is written as
  // null rather than left out.
  EXPECT_EQ(encode_cursor(Cursor{"2024-03-01T10:20:30", "ab\"c"}),
            R"({"changed_at":"2024-03-01T10:20:30","slab_id":"ab\"c"})");
  EXPECT_EQ(encode_cursor(Cursor{}), R"({"changed_at":null,"slab_id":null})");
}

// changed_at must be a real calendar date from year 1, optionally followed by Thh:mm:ss with hours
// 0 to 23 and one to seven fraction digits, and with no zone or space separator. slab_id must be
// 36 characters in 8-4-4-4-12 hex groups of either case. Either field may be absent, but not
// empty.
TEST(CursorFile, UsablePositions) {
  struct Case {
    std::optional<std::string> changed_at;
    std::optional<std::string> slab_id;
    bool usable;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {"2024-01-02T03:04:05", std::nullopt, true},
      {"2024-01-02T03:04:05.1234567", "0000000a-AAAA-bbbb-CCCC-dddddddddddd", true},
      {"2024-02-29T23:59:59.9", std::nullopt, true},
      {"0001-01-01T00:00:00.000", std::nullopt, true},
      {std::nullopt, "0000000a-aaaa-bbbb-cccc-dddddddddddd", true},
      {"", std::nullopt, false},
      {"yesterday", std::nullopt, false},
      {"2024-01-02", std::nullopt, true},  // a date column's ValidFrom
      {"2024-02-29", "0000000a-aaaa-bbbb-cccc-dddddddddddd", true},
      {"2023-02-29", std::nullopt, false},
      {"2024-1-02", std::nullopt, false},
      {"2024-01-02T", std::nullopt, false},
      {"2024-01-02 03:04:05", std::nullopt, false},
      {"2023-02-29T00:00:00", std::nullopt, false},
      {"2024-13-01T00:00:00", std::nullopt, false},
      {"2024-01-02T24:00:00", std::nullopt, false},
      {"2024-01-02T03:04:05.", std::nullopt, false},
      {"2024-01-02T03:04:05.12345678", std::nullopt, false},
      {"2024-01-02T03:04:05Z", std::nullopt, false},
      {"0000-01-01T00:00:00", std::nullopt, false},
      {"2024-01-02T03:04:05", "", false},
      {"2024-01-02T03:04:05", "0000000a-aaaa-bbbb-cccc-ddddddddddd", false},
      {"2024-01-02T03:04:05", "0000000a_aaaa-bbbb-cccc-dddddddddddd", false},
      {"2024-01-02T03:04:05", "0000000g-aaaa-bbbb-cccc-dddddddddddd", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_usable(Cursor{c.changed_at, c.slab_id}), c.usable)
        << c.changed_at.value_or("(none)") << " " << c.slab_id.value_or("(none)");
  }
}

// Given the saved cursor and the one from a page's last row, the new one is returned only if it
// moves the query on. An undated cursor would make @P2 NULL and start over, and the same cursor
// would fetch the same page again.
TEST(CursorFile, NextPageOnlyMovesForward) {
  const Cursor start{};
  const Cursor dated{"2024-01-02T03:04:05", "0000000a-aaaa-bbbb-cccc-dddddddddddd"};
  const Cursor undated{std::nullopt, "0000000b-aaaa-bbbb-cccc-dddddddddddd"};
  EXPECT_EQ(next_page_cursor(start, dated), dated);
  EXPECT_EQ(next_page_cursor(start, undated), std::nullopt);  // the next page would start over
  EXPECT_EQ(next_page_cursor(dated, dated), std::nullopt);    // the next page would repeat
  const Cursor later{"2024-01-02T03:04:06", std::nullopt};
  EXPECT_EQ(next_page_cursor(dated, later), later);
}

using SlabSmithState = testing::TempRoot;

// The cursor in its state file: written whole, loaded forgivingly.
TEST_F(SlabSmithState, CursorSavedWholeAndLoadedForgivingly) {
  // The state file path is built from the root, the connector name and the company id, and may
  // fail, hence the check.
  auto path = state_file_path(Paths::under(root_), "slabsmith", "company-7");
  ASSERT_TRUE(path.has_value());
  ASSERT_TRUE(write_state_file(path, encode_cursor(Cursor{"t", "s"})).has_value());
  EXPECT_EQ(read_file(*path), R"({"changed_at":"t","slab_id":"s"})");
  // {} is valid cursor text, meaning no position.
  ASSERT_TRUE(write_state_file(path, "{}").has_value());

  // Loading forgives anything; saving and loading give the same cursor back.
  EXPECT_EQ(load_cursor(path), Cursor{});
  write_file(*path, "{\"changed_at\":");
  // Truncated JSON loads as no position instead of failing the run.
  EXPECT_EQ(load_cursor(path), Cursor{});
  // Round trip with an absent slab_id: it is saved as null and read back as absent.
  ASSERT_TRUE(save_cursor(path, Cursor{"2024-01-02T03:04:05.6", std::nullopt}).has_value());
  EXPECT_EQ(load_cursor(path), (Cursor{"2024-01-02T03:04:05.6", std::nullopt}));

  // A cursor that parses but that SQL Server would refuse on every run is
  // read as none (everything is sent again), silently; a date alone, which
  // SQL Server reads, is kept.
  struct Stored {
    std::string text;
    Cursor cursor;
  };
  const Stored stored[] = {
      {R"({"changed_at":"yesterday","slab_id":null})", Cursor{}},
      {R"({"changed_at":"2024-01-02T03:04:05","slab_id":"not-a-guid"})", Cursor{}},
      {R"({"changed_at":"2024-01-02","slab_id":"0000000a-aaaa-bbbb-cccc-dddddddddddd"})",
       Cursor{"2024-01-02", "0000000a-aaaa-bbbb-cccc-dddddddddddd"}},
  };
  for (const Stored& s : stored) {
    LogCapture log;
    write_file(*path, s.text);
    EXPECT_EQ(load_cursor(path), s.cursor) << s.text;
    // LogCapture shows that discarding an unusable cursor logs nothing.
    EXPECT_TRUE(log.events().empty()) << s.text;
  }
}

// A first count of 0 gives Up to date whatever the others hold. Otherwise slabs updated and photos
// sent always appear, even at 0, while the without-a-photo and link parts appear only when
// nonzero. A stop reason follows after a semicolon, nouns are not made singular for 1, and the
// third count appears in none of the texts.
TEST(StatusText, SlabSmithOutcomes) {
  struct SlabSmithCase {
    SlabSyncCounts counts;
    std::string text;
  };
  const SlabSmithCase slabsmith_cases[] = {
      {SlabSyncCounts{}, "Up to date \xC2\xB7 checked at 09:05"},
      {SlabSyncCounts{0, 4, 0, 2, 1}, "Up to date \xC2\xB7 checked at 09:05"},
      {SlabSyncCounts{200, 0, 200, 0, 0}, "Synced at 09:05: 0 slabs updated, 0 photos sent"},
      {SlabSyncCounts{12, 10, 2, 3, 4}, "Synced at 09:05: 10 slabs updated, 3 photos sent, 4 without a photo"},
      {SlabSyncCounts{12, 10, 2, 3, 0, 2},
       "Synced at 09:05: 10 slabs updated, 3 photos sent, 2 photos refused because they are links"},
      {SlabSyncCounts{12, 10, 2, 0, 1, 1},
       "Synced at 09:05: 10 slabs updated, 0 photos sent, 1 without a photo, 1 photos refused because they are "
       "links"},
      {SlabSyncCounts{200, 200, 0, 1, 2, 0, RunStop::Undated},
       "Synced at 09:05: 200 slabs updated, 1 photos sent, 2 without a photo; stopped at slabs without a ValidFrom "
       "date, the slabs after them were not sent"},
      {SlabSyncCounts{200, 200, 0, 0, 0, 0, RunStop::NotMoving},
       "Synced at 09:05: 200 slabs updated, 0 photos sent; stopped at a page that did not move past the saved "
       "position, the slabs after it were not sent"},
  };
  // The time text is passed in and shown unchanged, so the expected strings stay fixed.
  for (const auto& c : slabsmith_cases) EXPECT_EQ(slabsmith_status_text("09:05", c.counts), c.text);
}

}  // namespace
}  // namespace drive_core::slabsmith
