// Slab Inventory statement, name tables, records, change markers with
// hashes checked outside the program, the photo search on a real folder,
// the state file's text, a run's counts and its status text.
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/photo_files.hpp"
#include "connectors/state_file.hpp"
#include "fs_util.hpp"
#include "taglio/counts.hpp"
#include "taglio/pending.hpp"
#include "taglio/query.hpp"
#include "taglio/record.hpp"
#include "taglio/sent.hpp"
#include "taglio/sent_text.hpp"
#include "temp_root.hpp"
#include "test_files.hpp"

namespace drive_core::taglio {
namespace {

namespace fs = std::filesystem;
using connectors::JsonNull;
using connectors::Null;
using connectors::Unsupported;

// The statement is compared whole, so any change to a column, cast, join or alias must be mirrored
// here. Its aliases are the member names the records carry, and ORDER BY on the slab code fixes
// the row order.
TEST(SlabStatement, ExactText) {
  // Its 23 columns are read by position, in this order from code (0) to photo_file (22); row_with
  // and the record tests index cells the same way.
  EXPECT_EQ(slab_query(),
            "SELECT m.[CodiceLastraT] AS [code], m.[Materiale] AS [material], CONVERT(nvarchar(50), "
            "mat.[QualitaMateriale]) AS [category_id], CONVERT(nvarchar(50), mat.[GruppoColore]) AS "
            "[color_id], CAST(m.[Spessore] AS float) AS [thickness_mm], CAST(m.[Dimensione_X] AS float) AS "
            "[length_mm], CAST(m.[Dimensione_Y] AS float) AS [width_mm], CAST(m.[Dimensione_XMin] AS float) "
            "AS [inner_length_mm], CAST(m.[Dimensione_YMin] AS float) AS [inner_width_mm], "
            "CAST(m.[StatusLastra] AS float) AS [status_code], st.[Descrizione] AS [status], "
            "CAST(m.[LastraDiRecupero] AS bit) AS [is_remnant], m.[CodiceBase] AS [base_code], m.[Lotto] AS "
            "[lot], m.[Fornitore] AS [supplier], m.[Cavalletto] AS [rack], m.[Deposito] AS [warehouse], "
            "m.[Annotazioni] AS [notes], CAST(m.[PrezzoMq] AS float) AS [price_per_m2], "
            "CAST(m.[CostoUnitario] AS float) AS [unit_cost], m.[DataCreazione] AS [created_on], "
            "m.[DataUltimaModifica] AS [changed_on], m.[FileDiOrigine] AS [photo_file] FROM dbo.Magazzino m "
            "LEFT JOIN dbo.Materiali mat ON mat.[Codice] = m.[Materiale] OUTER APPLY (SELECT TOP 1 "
            "s.[Descrizione] FROM dbo.StatusMagazzino s WHERE s.[Codice] = m.[StatusLastra] AND "
            "s.[CodiceSecondario] = m.[Stato]) st ORDER BY m.[CodiceLastraT]");
}

// Hashes computed outside the program (Python's hashlib) over the texts shown.
// Numbers in records and their change markers: the text, and the hash of a
// one-member record, as fixtures/record_numbers.py computes them apart from
// the program (rerun it to extend the table). Whole numbers of any size up
// to 15 digits stay decimals with ".0", as the job records' JSON writer
// writes them, which is checked here too.
TEST(RowHash, NumbersFollowTheRecordRule) {
  struct Case {
    double value;
    std::string text;
    std::string hash;
  } cases[] = {
      {20.0, "20.0", "5a295fd4592fd7f931bb58439efafeaef7681554c6162edaa623b3d98e75ea68"},
      {0.1, "0.1", "5f1d6a3b3314b84a9dea297a823505c83986e2047e8a6cca19650170975b37ab"},
      {3050.0, "3050.0", "9996e22614aeba90f99b3e9b7f6438da13f9f63cd4ba34d7f93efe09abccfd29"},
      {1400.5, "1400.5", "dae9563c49f3931b695a54d05c5061e7f93f5b9d65c117f6b2343948778250a7"},
      {99999.0, "99999.0", "86360b97cc1cb9061fb1b06fa6733da8eb54e04f1e3934546650b7da1bd33894"},
      {100000.0, "100000.0", "5f6856ab3b4ecbec8ccde248341e2b43d3f6a394f5f7d4cf1ddbd3e9dacd5057"},
      {123456.0, "123456.0", "c317a2e2765f886a4a872dcdcc7e4ae14d79cf4ee79e0b3bf07e45cfcd4312e5"},
      {1000000.0, "1000000.0", "6dcbede4257ab4d2f069b613a6053d5d1c87bb8469393eb75d7f61a98a3a0edb"},
      {123456789012.0, "123456789012.0", "afb507df0a3c16a8c3347d1a2c7b12d460c28dc8f6e249a1c1dbc58fc5fd7393"},
      {123456789012345.0, "123456789012345.0", "5e0332b8288361529b638932fea463639c3240f6fd003c3ce6f678eef1830940"},
      {1e15, "1e+15", "702527475bc96696efa0b0f71bb4adf11c2457cb8f1d8b74ae33d580ea6b422d"},
      {1.5e15, "1.5e+15", "95b58155fc198da627e65b122244e454540dde995037ef9fa94682e020191058"},
      {1e16, "1e+16", "119b5fbf3286b58130efa4163d1d8e38fbff5492352eb250a3b5ba793aecfc0e"},
      {0.001, "0.001", "0b0a25b7b85b2a2b363122f0ad1b308ab22af6a294bafeb0796814d11c13c178"},
      {0.0001, "0.0001", "ede7cef94818e1f682dbf0d124e2c28ae4fb428c0486cabb74f2196a9b7c119a"},
      {0.00012, "0.00012", "4b1a423c5e4e9ade0cd97c303cc8f1f136301b2207448387a0d895834d95c18b"},
      {0.00001, "1e-05", "0eff6bf798dcd1c1cf794978c5e227dbdda7e5cfa83f9676e420238bf4c6bd65"},
      {-2.5e-7, "-2.5e-07", "a75fa541093d542d52d362a180632b015fe20347a5dd71fbf48db3c5f047b1fd"},
      {-100000.0, "-100000.0", "b848a69bc2235d2c8b86622446bd46a6b3d8c9330085785fffed0d1ff870e373"},
      {0.0, "0.0", "05a8bbfac1eb6a98fc04c7d788779efa79a0fbfe57ee6f7e39d16e201e6d64bf"},
      {-0.0, "-0.0", "047b0ba8fba380f0975c5c7ab77d99beb81f87ea86a90149d3a0cbb41ba9a809"},
      {5e-324, "5e-324", "82c6d66181faa0eb5c9fafbfaaa5fccd2e7d4e25cb88390bc3f9148231ef743d"},
      {1.7976931348623157e308, "1.7976931348623157e+308",
       "28a5208d35c20a05695c84c93ad3ec564c76692d191ea563fc550803280964ae"},
      {1e21, "1e+21", "b1fb04c38733f6d03ad7aadef09a205aad10b90e7d6cb6a21502355cfede3a6e"},
      {12345678.9, "12345678.9", "eabfccc746d27febd9ae432f2dcca67231d7b106c4f1436eac8cbd983e9618b9"},
  };
  // Each value is checked three ways: as record JSON, as the record hash, and against nlohmann's
  // own dump, which keeps record text in step with the library. For example, 123456789012345.0 (15
  // digits) keeps ".0", while 1e15 switches to "1e+15". Likewise 0.0001 stays plain, but 0.00001
  // becomes "1e-05", and negative zero keeps its sign as "-0.0".
  for (const Case& c : cases) {
    FlatRecord record;
    record.set("thickness_mm", c.value);
    // The record text is the single member inside braces, with no spaces.
    EXPECT_EQ(connectors::to_json(record), R"({"thickness_mm":)" + c.text + "}") << c.text;
    // Any change to number formatting would change the hash of every record that holds a number,
    // so each would be seen as changed against stored hashes.
    EXPECT_EQ(row_hash(record), c.hash) << c.text;
    EXPECT_EQ(nlohmann::json(c.value).dump(), c.text);
  }
}

TEST(RowHash, CanonicalTextAndDigest) {
  struct Case {
    std::vector<std::pair<std::string_view, connectors::JsonScalar>> members;
    std::string text;
    std::string hash;
  };
  const Case cases[] = {
      {{{"thickness_mm", 20.0}},
       R"({"thickness_mm":20.0})",
       "5a295fd4592fd7f931bb58439efafeaef7681554c6162edaa623b3d98e75ea68"},
      {{{"notes", std::string("a\"b\\c\b\t\n\f\r\x01\x1f\x0b")}},
       R"({"notes":"a\"b\\c\b\t\n\f\r\u0001\u001f\u000b"})",
       "6f0b293a799513341e4ad0849ab008a3c85af2cc3950f57b6e3db5622e40a073"},
      {{{"notes", std::string("x\x7fy")}},
       "{\"notes\":\"x\x7fy\"}",
       "297e58e18b0c76904f3b6f9724315ad0841e1b3f5a5148819937e55790e299bf"},
      {{{"material", std::string("Marmo Verde \xE2\x80\x94 \xC3\x87 \xE7\x9F\xB3 \xF0\x9F\x98\x80")}},
       "{\"material\":\"Marmo Verde \xE2\x80\x94 \xC3\x87 \xE7\x9F\xB3 \xF0\x9F\x98\x80\"}",
       "402c377db6dbaa0229e16d45e6473ec3ff8c47de572668c5e04ffac1c33da870"},
      // Members given out of order are written in byte order.
      {{{"unit_cost", -2.5e-7},
        {"price_per_m2", 0.1},
        {"lot", JsonNull{}},
        {"length_mm", 3050.0},
        {"is_remnant", true}},
       R"({"is_remnant":true,"length_mm":3050.0,"lot":null,"price_per_m2":0.1,"unit_cost":-2.5e-07})",
       "3def1f147923b5e504ba77a5a47eb34e6a1108b71e64675bfd35b3aa9839c3f2"},
  };
  for (const Case& c : cases) {
    FlatRecord record;
    // Members are set in the case's order; the sorted output comes from the record itself.
    for (const auto& [name, value] : c.members) record.set(name, value);
    EXPECT_EQ(connectors::to_json(record), c.text);
    EXPECT_EQ(row_hash(record), c.hash) << c.text;
  }
}

// A statement row: 23 cells, NULL but the ones given.
std::vector<Cell> row_with(std::vector<std::pair<std::size_t, Cell>> cells) {
  // Unset cells stay Null, the cell for a SQL NULL, and 23 matches the statement's column count.
  // at() throws std::out_of_range for an index past 22, so a wrong index fails the test instead of
  // writing past the row.
  std::vector<Cell> row(23, Null{});
  for (auto& [at, cell] : cells) row.at(at) = std::move(cell);
  return row;
}

// One full row traced through. The code " A123 " is trimmed to "A123", and ids "5" and "12" gain
// names from the tables. The NaN inner length, blank notes, Unsupported created_on and every unset
// cell become null. The photo file is not a member; only its folder is kept, with slashes, as
// "C:/Foto". That leaves 24 members: 23 columns, less photo_file, plus category and color.
TEST(SlabInventoryRecord, WholeRecordAndItsHash) {
  const NameMap categories = {{"5", "Granito"}, {"G", "Marmo"}};
  const NameMap colors = {{"12", "Nero"}};
  auto row = row_with({{0, std::string(" A123 ")},
                       {1, std::string("NERO-AB")},
                       {2, std::string("5")},
                       {3, std::string("12")},
                       {4, 20.0},
                       {5, 3050.0},
                       {6, 1400.5},
                       {7, std::numeric_limits<double>::quiet_NaN()},
                       {9, 1.0},
                       {10, std::string("Libera")},
                       {11, true},
                       {13, std::string("L-7")},
                       {17, std::string("  ")},
                       {18, 85.25},
                       {20, Unsupported{}},
                       {21, std::string("2024-05-01")},
                       {22, std::string("C:\\Foto\\A123.JPG")}});
  auto slab = taglio_row_to_record(categories, colors, row);
  ASSERT_TRUE(slab.has_value());
  const std::string text =
      R"({"base_code":null,"category":"Granito","category_id":"5","changed_on":"2024-05-01","code":"A123",)"
      R"("color":"Nero","color_id":"12","created_on":null,"inner_length_mm":null,"inner_width_mm":null,)"
      R"("is_remnant":true,"length_mm":3050.0,"lot":"L-7","material":"NERO-AB","notes":null,)"
      R"("price_per_m2":85.25,"rack":null,"status":"Libera","status_code":1.0,"supplier":null,)"
      R"("thickness_mm":20.0,"unit_cost":null,"warehouse":null,"width_mm":1400.5})";
  EXPECT_EQ(connectors::to_json(slab->record), text);
  EXPECT_EQ(row_hash(slab->record), "eb8ac53357157f5832ede396e1172ee78d860c39d13a6df1f904c2ee114ccc2c");
  ASSERT_TRUE(slab->photo_folder.has_value());
  EXPECT_EQ(slab->photo_folder->string(), "C:/Foto");
}

// These rows give no record: a NULL code, a code that trims to nothing (tab and non-breaking space
// included), or an integer code. Ids match after the cell is trimmed (" 5 " finds Granito), and an
// unmatched id leaves category null. A bare file name gives an empty folder. A drive root, blanks
// and Unsupported give none. A padded UNC path is trimmed and becomes "//nas/foto/x".
TEST(SlabInventoryRecord, CodesNamesAndFolders) {
  const NameMap categories = {{"5", "Granito"}, {"g", "lower"}};
  const NameMap colors = {};
  struct Case {
    std::vector<std::pair<std::size_t, Cell>> cells;
    bool has_record;
    std::optional<std::string> category;  // "category" text, none for null
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {{{0, Null{}}}, false, {}, {}},
      {{{0, std::string(" \t\xC2\xA0")}}, false, {}, {}},
      {{{0, std::int64_t{17}}}, false, {}, {}},
      {{{0, std::string("A1")}, {2, std::string("5")}}, true, "Granito", {}},
      // The id must match exactly: no case folding, no trimming past the record's own.
      {{{0, std::string("A1")}, {2, std::string("G")}}, true, {}, {}},
      {{{0, std::string("A1")}, {2, std::string(" 5 ")}}, true, "Granito", {}},
      {{{0, std::string("A1")}, {22, std::string("A1.JPG")}}, true, {}, ""},
      {{{0, std::string("A1")}, {22, std::string("C:\\")}}, true, {}, {}},
      {{{0, std::string("A1")}, {22, std::string("   ")}}, true, {}, {}},
      {{{0, std::string("A1")}, {22, Unsupported{}}}, true, {}, {}},
      {{{0, std::string("A1")}, {22, std::string(" \\\\nas\\foto\\x\\A1.JPG ")}}, true, {}, "//nas/foto/x"},
  };
  for (const Case& c : cases) {
    auto slab = taglio_row_to_record(categories, colors, row_with(c.cells));
    ASSERT_EQ(slab.has_value(), c.has_record);
    if (!slab) continue;
    const std::string* category = slab->record.text("category");
    EXPECT_EQ(category ? std::optional<std::string>(*category) : std::nullopt, c.category);
    // With an empty color table every color is JSON null, but the member is still there, so the
    // count stays 24.
    EXPECT_EQ(*slab->record.get("color"), connectors::JsonScalar(JsonNull{}));
    EXPECT_EQ(slab->record.members().size(), 24u);
    EXPECT_EQ(slab->photo_folder ? std::optional<std::string>(slab->photo_folder->string()) : std::nullopt, c.folder);
  }
}

// The key column is the one named like the given "Qualita", in any case. Names are trimmed ("
// Granito " gives "Granito"). Looking for the name, non-text cells such as Null or 9 are passed
// over, but a blank text cell still ends the search and drops the row. That is why key "A" is
// missing.
TEST(NameTables, KeysNamesAndColumns) {
  struct Case {
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;
    NameMap names;
  };
  const Case cases[] = {
      // Integer keys become decimal text; the key column is found in any case.
      {{"QUALITA", "Descrizione"},
       {{std::int64_t{5}, std::string(" Granito ")}, {std::int64_t{-3}, std::string("Neg")}},
       {{"5", "Granito"}, {"-3", "Neg"}}},
      // The first text column after skipping the key decides, even when blank.
      {{"Descrizione", "Qualita", "Altro"},
       {{std::string("  "), std::string("A"), std::string("later")},
        {Null{}, std::string("B"), std::string("from B")},
        {std::int64_t{9}, std::string(" C "), std::string("from C")}},
       {{"B", "from B"}, {"C", "from C"}}},
      // Text keys are trimmed and may be empty; a later row replaces a name.
      {{"Qualita", "Nome"},
       {{std::string(" K "), std::string("one")},
        {std::string("K"), std::string("two")},
        {std::string(""), std::string("empty key")}},
       {{"K", "two"}, {"", "empty key"}}},
      // Keys of other types, or NULL keys, add nothing.
      {{"Qualita", "Nome"},
       {{Unsupported{}, std::string("x")}, {Null{}, std::string("y")}, {1.5, std::string("z")}},
       {}},
      // No key column: nothing.
      {{"Codice", "Nome"}, {{std::string("A"), std::string("x")}}, {}},
      // A short row has no key.
      {{"Nome", "Qualita"}, {{std::string("x")}}, {}},
  };
  for (const Case& c : cases) {
    NameMap names;
    // Each case starts from an empty map, because add_lookup_rows adds to the map it is given.
    add_lookup_rows(names, c.columns, c.rows, "Qualita");
    EXPECT_EQ(names, c.names);
  }
}

// A slab comes back when the stored map has no entry for its code or a different hash. A code that
// differs only in case ("a1") counts as missing, and only an exact code with an equal hash filters
// it out.
TEST(ChangedSlabs, AgainstTheStoredHashes) {
  auto slab = taglio_row_to_record({}, {}, row_with({{0, std::string("A1")}, {4, 20.0}}));
  ASSERT_TRUE(slab.has_value());
  const std::string hash = row_hash(slab->record);
  EXPECT_TRUE(filter_changed_slab({}, *slab).has_value());
  EXPECT_FALSE(filter_changed_slab({{"A1", hash}}, *slab).has_value());
  EXPECT_TRUE(filter_changed_slab({{"A1", std::string(64, '0')}}, *slab).has_value());
  EXPECT_TRUE(filter_changed_slab({{"a1", hash}}, *slab).has_value());
  auto changed = filter_changed_slab({{"B2", hash}}, *slab);
  ASSERT_TRUE(changed.has_value());
  // The returned change carries the hash computed now and the record unchanged.
  EXPECT_EQ(changed->hash, hash);
  EXPECT_EQ(changed->slab.record, slab->record);
}

using TaglioPhoto = testing::TempRoot;

// Where the search found a photo, if it did.
std::optional<std::filesystem::path> found_path(const std::filesystem::path& folder, std::string_view code) {
  // Only the found photo's path is kept; the PhotoSearch flag set for a refused link is checked in
  // LinksAreRefused.
  const connectors::PhotoSearch search = find_taglio_photo(folder, code);
  return search.photo ? std::optional<std::filesystem::path>(search.photo->path()) : std::nullopt;
}

// The order of preference is code.JPG, then code_HD.JPG, then code_MIN.JPG. A zero-byte file, or
// one over kMaxPhotoBytes, is passed over, while exactly kMaxPhotoBytes is taken. So the 0-byte HD
// keeps MIN, and the oversized plain name lets the HD file win.
TEST_F(TaglioPhoto, NamesInOrderWithinTheLimits) {
  EXPECT_EQ(found_path(root_, "A123"), std::nullopt);
  file("A123_MIN.JPG", 1);
  EXPECT_EQ(found_path(root_, "A123"), root_ / "A123_MIN.JPG");
  file("A123_HD.JPG", 0);
  EXPECT_EQ(found_path(root_, "A123"), root_ / "A123_MIN.JPG");
  file("A123.JPG", connectors::kMaxPhotoBytes + 1);
  file("A123_HD.JPG", connectors::kMaxPhotoBytes);
  EXPECT_EQ(found_path(root_, "A123"), root_ / "A123_HD.JPG");
  file("A123.JPG", 3);
  EXPECT_EQ(found_path(root_, "A123"), root_ / "A123.JPG");
  // Case-sensitive names; codes that are not one plain name find nothing.
  file("b7.jpg", 3);
  // The extension is matched in upper case only, so b7.jpg is not found.
  EXPECT_EQ(found_path(root_, "b7"), std::nullopt);
  fs::create_directories(root_ / "sub");
  file("sub/X.JPG", 3);
  // A code holding a slash or backslash finds nothing, even when a file exists in a subfolder or
  // the parent.
  EXPECT_EQ(found_path(root_, "sub/X"), std::nullopt);
  EXPECT_EQ(found_path(root_ / "sub", "..\\A123"), std::nullopt);
  fs::create_directories(root_ / "D9.JPG");
  // A directory named like a photo is not a photo.
  EXPECT_EQ(found_path(root_, "D9"), std::nullopt);
}

// A link named like a photo is refused and noted, so the run can say why
// the photo was not sent; a later name that is a photo is still found.
TEST_F(TaglioPhoto, LinksAreRefused) {
  file("elsewhere/secret", 5);
  std::filesystem::create_symlink(root_ / "elsewhere" / "secret", root_ / "A1.JPG");
  // The link is not followed: no photo, and the flag is set.
  EXPECT_EQ(find_taglio_photo(root_, "A1"), (connectors::PhotoSearch{std::nullopt, true}));
  file("A1_MIN.JPG", 4);
  // The refusal flag stays set even once a later name is found.
  EXPECT_EQ(find_taglio_photo(root_, "A1"),
            (connectors::PhotoSearch{connectors::FoundPhoto{root_, "A1_MIN.JPG"}, true}));
  // An unrelated code finds nothing and sets no flag.
  EXPECT_EQ(find_taglio_photo(root_, "B2"), connectors::PhotoSearch{});
}

TEST_F(TaglioPhoto, SentFileSavedAndLoaded) {
  // The state file lands at home/.zellow/taglio-c1.json under the root, as the read below shows.
  auto path = connectors::state_file_path(Paths::under(root_), "taglio", "c1");
  // A missing file loads as an empty Sent, not an error.
  EXPECT_EQ(load_sent(path), Sent{});
  const Sent sent{{{"A1", std::string(64, 'f')}}};
  ASSERT_TRUE(save_sent(path, sent).has_value());
  EXPECT_EQ(testing::read_file(root_ / "home" / ".zellow" / "taglio-c1.json"),
            R"({"hashes":{"A1":")" + std::string(64, 'f') + R"("}})");
  EXPECT_EQ(load_sent(path), sent);
}

// Decoding keeps only string values under "hashes"; a duplicate code keeps its last value, and
// other top-level members are ignored. Malformed input gives an empty Sent for the whole text, not
// a partial one. That covers a non-object "hashes", a non-string value, trailing text, empty text
// or a top-level array.
TEST(SentFile, TextForms) {
  const std::string h1(64, 'a');
  const std::string h2(64, 'b');
  struct Case {
    std::string text;
    Sent sent;
  };
  const Case cases[] = {
      {R"({"hashes":{"A1":")" + h1 + R"(","B2":")" + h2 + R"("}})", Sent{{{"A1", h1}, {"B2", h2}}}},
      {R"({"hashes":{"A1":"x","A1":"y"},"other":1})", Sent{{{"A1", "y"}}}},
      {R"({"hashes":{}})", Sent{}},
      {R"({"other":{"A1":"x"}})", Sent{}},
      {R"({"hashes":["A1"]})", Sent{}},
      {R"({"hashes":{"A1":5}})", Sent{}},
      {R"({"hashes":{"A1":"x"}} trailing)", Sent{}},
      {"", Sent{}},
      {"[]", Sent{}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_sent(c.text), c.sent) << c.text;

  const Sent sent{{{"Z\"9", h2}, {"A1", h1}, {"\xC3\x89", h1}}};
  const std::string text = encode_sent(sent);
  // Encoding sorts codes by bytes, so "A1" comes before "Z\"9" and the 0xC3-led code comes last.
  // The quote is escaped, and non-ASCII is written raw.
  EXPECT_EQ(text, R"({"hashes":{"A1":")" + h1 + R"(","Z\"9":")" + h2 + "\",\"\xC3\x89\":\"" + h1 + "\"}}");
  EXPECT_EQ(decode_sent(text), sent);
}

// The ready text of a run: after each step it is exactly what encode_sent
// writes for the same entries in the same order (loaded codes sorted, new
// ones appended), whatever the escapes and hash lengths.
TEST(SentFile, ReadyTextFollowsEveryRecord) {
  const std::string h1(64, 'a');
  const std::string h2(64, 'b');
  const std::string h3(64, 'c');
  // A loaded Sent is written with sorted codes, so B2, given first, follows A1.
  SentText ready(Sent{{{"B2", h1}, {"A1", h1}}});
  EXPECT_EQ(ready.text(), R"({"hashes":{"A1":")" + h1 + R"(","B2":")" + h1 + R"("}})");
  struct Step {
    std::string code;
    std::string hash;
    std::string text;  // the entries after the step
  };
  // record() rewrites an existing code in place and appends a new one, so "0\"\n" goes after B2
  // though '0' sorts first. A shorter or longer hash shifts the entries after it, and later
  // updates must still find them at their new places.
  const std::vector<Step> steps = {
      {"B2", h2, R"("A1":")" + h1 + R"(","B2":")" + h2 + "\""},                             // in place
      {"0\"\n", h3, R"("A1":")" + h1 + R"(","B2":")" + h2 + R"(","0\"\n":")" + h3 + "\""},  // appended, escaped
      {"A1", "x\t", R"("A1":"x\t","B2":")" + h2 + R"(","0\"\n":")" + h3 + "\""},            // shorter: the rest moves
      {"B2", h1, R"("A1":"x\t","B2":")" + h1 + R"(","0\"\n":")" + h3 + "\""},               // at its moved place
      {"A1", h2, R"("A1":")" + h2 + R"(","B2":")" + h1 + R"(","0\"\n":")" + h3 + "\""},     // longer again
      {"0\"\n", h1, R"("A1":")" + h2 + R"(","B2":")" + h1 + R"(","0\"\n":")" + h1 + "\""},
  };
  Sent expected{{{"B2", h1}, {"A1", h1}}};
  for (const Step& step : steps) {
    ready.record(step.code, step.hash);
    expected.hashes.insert_or_assign(step.code, step.hash);
    EXPECT_EQ(ready.text(), "{\"hashes\":{" + step.text + "}}") << step.code;
    // Each step also checks that the text decodes to the map built with insert_or_assign.
    EXPECT_EQ(decode_sent(ready.text()), expected) << step.code;
  }
  SentText empty(Sent{});
  EXPECT_EQ(empty.text(), R"({"hashes":{}})");
  empty.record("A1", h1);
  // From an empty map the first entry goes in without a leading comma.
  EXPECT_EQ(empty.text(), R"({"hashes":{"A1":")" + h1 + R"("}})");
}

// Changed slabs wait in a temporary file beside the state file: any batch
// reads back as added, also across the writes gathered in memory, and the
// file is gone with its holder.
TEST_F(TaglioPhoto, PendingSlabsReadBackAndLeaveNothing) {
  std::vector<PendingSlab> added;
  // 3000 slabs with varied hash letters and record lengths from 300 to 999. Every 3rd has a folder
  // and every 7th an empty path, which overrides the folder at multiples of 21. Every 11th has
  // empty record text.
  for (int i = 0; i < 3000; ++i) {
    PendingSlab slab{"C" + std::to_string(i), std::string(64, static_cast<char>('a' + i % 6)),
                     std::string(static_cast<std::size_t>(300 + i % 700), 'r'), std::nullopt};
    if (i % 3 == 0) slab.photo_folder = fs::path("C:\\Foto\\") / std::to_string(i);
    if (i % 7 == 0) slab.photo_folder = fs::path();  // a bare file name: the current folder
    if (i % 11 == 0) slab.record_text.clear();
    added.push_back(std::move(slab));
  }
  {
    auto pending = PendingSlabs::create(root_ / "taglio-c1.json");
    ASSERT_TRUE(pending.has_value()) << pending.error().chain();
    for (std::size_t i = 0; i < added.size(); ++i) {
      ASSERT_TRUE(pending->add(added[i]).has_value());
      if (i == 450) {  // read before the rest is added
        auto early = pending->read(400, 451);
        ASSERT_TRUE(early.has_value());
        EXPECT_EQ(*early, std::vector<PendingSlab>(added.begin() + 400, added.begin() + 451));
      }
    }
    ASSERT_EQ(pending->size(), added.size());
    // Batches of 200 cover all 3000 in 15 reads; min keeps the last end inside the vector.
    for (std::size_t begin = 0; begin < added.size(); begin += 200) {
      const std::size_t end = std::min(added.size(), begin + 200);
      auto batch = pending->read(begin, end);
      ASSERT_TRUE(batch.has_value());
      EXPECT_EQ(*batch, std::vector<PendingSlab>(added.begin() + static_cast<long>(begin),
                                                 added.begin() + static_cast<long>(end)))
          << begin;
    }
    std::size_t files = 0;
    // The only regular file present has a temporary name tied to taglio-c1.json; the state file
    // itself is never written here.
    for (const auto& entry : fs::directory_iterator(root_)) {
      files += fs::is_regular_file(entry.path()) ? 1 : 0;
      EXPECT_TRUE(fs_util::is_replacement_temp_name(entry.path().filename().string(), "taglio-c1.json"))
          << entry.path();
    }
    EXPECT_EQ(files, 1u);
  }
  // Once the PendingSlabs holder leaves its scope, no regular file remains.
  for (const auto& entry : fs::directory_iterator(root_))
    EXPECT_FALSE(fs::is_regular_file(entry.path())) << entry.path();
}

// An accepted batch counts its slabs as sent whatever the reply says, and
// adds the reply's counts to those of the batches before it.
TEST(RunCounts, AcceptedBatchesAddUp) {
  // slabs stays 401, while sent adds the batch sizes 200 + 200 + 1 even for an empty reply.
  // upserted sums to 151 and skipped to 50, and needs_image lists change none of these counts.
  InventorySyncCounts counts{.slabs = 401};
  add_accepted_batch(counts, 200, connectors::SlabSyncReply{.upserted = 150, .skipped = 50, .needs_image = {"A"}});
  add_accepted_batch(counts, 200, connectors::SlabSyncReply{});
  add_accepted_batch(counts, 1, connectors::SlabSyncReply{.upserted = 1, .skipped = 0, .needs_image = {}});
  EXPECT_EQ(counts, (InventorySyncCounts{.slabs = 401, .sent = 401, .upserted = 151, .skipped = 50}));
}

// The fields run slabs, sent, upserted, skipped, then the photos-sent and without-photo counts.
// With all but slabs at zero, the text is the checked line. Otherwise "updated" shows upserted
// (199, not 201 sent), and the without-photo clause appears only when that count is nonzero.
TEST(StatusText, SlabInventoryOutcomes) {
  struct InventoryCase {
    InventorySyncCounts counts;
    std::string text;
  };
  const InventoryCase inventory_cases[] = {
      {{1234, 0, 0, 0, 0, 0}, "Up to date \xC2\xB7 1234 slabs \xC2\xB7 checked at 23:59"},
      {{1234, 201, 199, 2, 5, 0}, "Synced at 23:59: 199 slabs updated, 5 photos sent"},
      {{9, 1, 0, 0, 0, 1}, "Synced at 23:59: 0 slabs updated, 0 photos sent, 1 without a photo"},
  };
  for (const auto& c : inventory_cases) EXPECT_EQ(taglio_status_text("23:59", c.counts), c.text);
}

}  // namespace
}  // namespace drive_core::taglio
