// LT3Raptor lookups and job records: the record's members, rounding, edge
// labels, cutouts, page numbering, photo files found in a real Store folder
// and the file names.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/photo_files.hpp"
#include "lt3raptor/database.hpp"
#include "lt3raptor/job_record.hpp"
#include "lt3raptor/lookups.hpp"
#include "lt3raptor_fixture.hpp"

namespace drive_core::lt3raptor {
namespace {

using connectors::kMaxPhotoBytes;
using nlohmann::json;
using testing::json_text;
using testing::Lt3Install;

// Checks how LT3Raptor lookups and job records are built. read_style_set, collect_user_names and
// read_job_lookups turn style-set, status and user data into the JobLookups that build_job_record
// draws on. build_job_record also takes a JobInput of id, name, updated_at, attributes, job
// information, pages and documents, plus an optional Store folder, and returns the flat record
// along with its page DXFs and photo files. A photo is looked up in the Store when the record is
// built, but its bytes are read only by read_job_file_content, which checks the file again. The
// helpers lookups(), one_line_page() and basic_job() give each test the same starting inputs.
TEST(Lookups, StyleSetsTakeNamedIntegerStylesAndTheirLayers) {
  json attributes = {{"styles",
                      {{{"name", "Polished"}, {"styleId", 3}, {"export", {{"dxfLayerName", "WALL_P"}}}},
                       {{"name", "Raw"}, {"styleId", 4}},
                       {{"name", "Float"}, {"styleId", 5.0}},
                       {{"name", "Huge"}, {"styleId", json(18446744073709551615u)}},
                       {{"styleId", 6}},
                       {{"name", "Later"}, {"styleId", 3}, {"export", {{"dxfLayerName", 7}}}}}}};
  // Only styles with a string name and an integer styleId are kept, so Float, Huge and the
  // nameless one are dropped. The later style 3 replaces the first. A missing or non-string
  // dxfLayerName falls back to the name.
  StyleMap styles = read_style_set(attributes);
  ASSERT_EQ(styles.size(), 2u);
  EXPECT_EQ(styles.at(3).name, "Later");
  EXPECT_EQ(styles.at(3).dxf_layer, "Later");
  EXPECT_EQ(styles.at(4).dxf_layer, "Raw");
  EXPECT_TRUE(read_style_set(json::object()).empty());
}

TEST(Lookups, UserNamesAreFoundAtAnyDepthParentsFirst) {
  json tree = {{"id", "u1"},
               {"firstName", " Ann "},
               {"lastName", "Lee"},
               {"team", {{{"id", "u2"}, {"firstName", "Bo"}}, {{"id", "u3"}, {"firstName", ""}, {"lastName", "Cy"}}}},
               {"zz", {{"id", "u1"}, {"firstName", "Ann"}, {"lastName", "Later"}}},
               {"bad", {{"id", 4}, {"firstName", "No"}}}};
  std::unordered_map<std::string, std::string> users;
  // Object keys are walked in byte order, so "zz" is visited after the top node, and its u1
  // overwrites " Ann Lee" with "Ann Later". Names are trimmed, an empty first name leaves only
  // "Cy", and an id that is not text is skipped.
  collect_user_names(tree, users);
  EXPECT_EQ(users, (std::unordered_map<std::string, std::string>{{"u1", "Ann Later"}, {"u2", "Bo"}, {"u3", "Cy"}}));
}

TEST(Lookups, ReadFromTheDatabaseSkippingWhatCannotBeRead) {
  Lt3Install lt3;
  lt3.add({
      {std::string("set-1"), 301, nullptr, nullptr, json_text({{"styles", {{{"name", "Polished"}, {"styleId", 3}}}}})},
      {std::string("set-empty"), 301, nullptr, nullptr, std::string("{}")},
      {std::string("set-bad"), 301, nullptr, nullptr, std::string("{not json")},
      {std::string("set-null"), 301, nullptr, nullptr, nullptr},
      {std::int64_t{99}, 301, nullptr, nullptr, std::string("{}")},  // id is not text
      {std::string("statuses"), 304, nullptr, nullptr,
       json_text({{"statuses",
                   {{{"id", 1}, {"name", "Open"}}, {{"id", 3.0}, {"name", "Float"}}, {{"id", -1}, {"name", "Neg"}}}}}),
       std::string("stored as text")},
      {std::string("users"), 12, nullptr, nullptr, json_text({{{"id", "u1"}, {"firstName", "Ann"}}})},
      {std::string("job"), 400, nullptr, nullptr, json_text({{"id", "u9"}, {"firstName", "NotAUser"}})},
  });
  // The set-bad, set-null and integer-id rows are skipped, and set-empty gives an empty map.
  // Status 3.0 is dropped and -1 is kept. The statuses row's text updated_at does not matter, and
  // the user-like object in the job row is not taken as a user.
  auto db = open_lt3raptor_database(lt3.database());
  ASSERT_TRUE(db) << db.error().chain();
  auto lookups = read_job_lookups(db->get());
  ASSERT_TRUE(lookups) << lookups.error().chain();
  EXPECT_EQ(lookups->style_sets.size(), 2u);
  EXPECT_EQ(lookups->style_sets.at("set-1").at(3).name, "Polished");
  EXPECT_TRUE(lookups->style_sets.at("set-empty").empty());
  EXPECT_EQ(lookups->statuses, (std::unordered_map<std::int64_t, std::string>{{1, "Open"}, {-1, "Neg"}}));
  EXPECT_EQ(lookups->users, (std::unordered_map<std::string, std::string>{{"u1", "Ann"}}));
}

const JobLookups& lookups() {
  static const JobLookups value = [] {
    JobLookups l;
    l.statuses = {{1, "Templated"}};
    // The key " u2" keeps its space, and set-1 names both style 3 and style 4 "Polished".
    l.users = {{"u1", "Ann Lee"}, {" u2", "Spaced"}};
    l.style_sets = {
        {"set-1", {{3, {"Polished", "WALL_P"}}, {4, {"Polished", "P2"}}, {-2, {"Minus", "M"}}, {5, {"Raw", "R"}}}}};
    return l;
  }();
  return value;
}

json one_line_page() {
  return {{"elements",
           {{{"type", "Line"}, {"edgeStyle", 3}, {"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 2.54}, {"y", 0}}}}}}};
}

JobInput basic_job() {
  JobInput job;
  job.id = "job-1";
  job.name = "  12 Main St  ";
  // Ticks are 100 ns units from 0001-01-01, so this value is 2024-04-29T15:06:40 UTC.
  job.updated_at = 638'500'000'000'000'000;
  return job;
}

TEST(JobRecord, MembersFromAttributesAndJobInformation) {
  JobInput job = basic_job();
  job.attributes = {{"reference", " R-100 "},      {"jobStatusId", 1},
                    {"areaSize", 100 * 929.0304},  {"linearLength", 30.48},
                    {"jobNotes", "  call first "}, {"edgeStyleSetId", "set-1"}};
  job.information = {
      {"jobInfo",
       {{"properties",
         {{"address", {{"value", {{"addressLine1", " 1 Road "}, {"locality", "Town"}}}}},
          {"jobByUsers", {{"value", {{"templatedBy", {{"value", "u1"}}}}}}},
          {"jobByDate", {{"value", {{"templateDate", {{"value", "2024-05-01"}}}}}}}}}}},
      {"customer",
       {{"properties", {{"name", {{"value", "Acme"}}}, {"phone", {{"value", "   "}}}, {"email", {{"value", 5}}}}}}},
      {"account", {{"properties", {{"name", {{"value", "Shop"}}}}}}}};
  // A phone that is blank after trimming and an email that is not a string both become null.
  JobWithFiles built = build_job_record(job, lookups(), std::nullopt);
  const json expected = {{"id", "job-1"},
                         {"address", "12 Main St"},
                         {"reference", "R-100"},
                         {"status_id", 1},
                         {"status", "Templated"},
                         {"area_sqft", 100.0},
                         {"linear_ft", 1.0},
                         {"pages", 0},
                         {"photos", 0},
                         {"photos_missing", 0},
                         {"edges", json::object()},
                         {"cutouts", json::array()},
                         {"customer", "Acme"},
                         {"customer_phone", nullptr},
                         {"customer_email", nullptr},
                         {"account", "Shop"},
                         {"site_address", "1 Road"},
                         {"site_city", "Town"},
                         {"notes", "call first"},
                         {"templated_by", "Ann Lee"},
                         {"template_date", "2024-05-01"},
                         {"updated_at", "2024-04-29T15:06:40+00:00"}};
  EXPECT_EQ(built.record, expected);
  EXPECT_EQ(built.record.size(), 22u);
  // The run reads the id and the missing photos from what the record holds.
  EXPECT_EQ(built.id, "job-1");
  EXPECT_EQ(built.photos_missing, 0u);
  // Floating members keep a fraction part; the keys come in byte order.
  const std::string text = built.record.dump();
  EXPECT_THAT(text, ::testing::HasSubstr("\"area_sqft\":100.0,"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"linear_ft\":1.0,"));
  EXPECT_THAT(text, ::testing::StartsWith("{\"account\":\"Shop\",\"address\""));
}

TEST(JobRecord, OddValuesBecomeNullsAndDefaults) {
  struct Case {
    const char* what;
    json attributes;
    std::optional<std::string> name;
    const char* member;
    json expected;
  } cases[] = {
      {"no name", json::object(), std::nullopt, "address", nullptr},
      {"blank name", json::object(), "   ", "address", ""},
      {"reference not text", {{"reference", 5}}, "n", "reference", ""},
      {"float status", {{"jobStatusId", 3.0}}, "n", "status_id", nullptr},
      {"unknown status", {{"jobStatusId", 7}}, "n", "status_id", 7},
      {"unknown status name", {{"jobStatusId", 7}}, "n", "status", nullptr},
      {"area as text", {{"areaSize", "100"}}, "n", "area_sqft", nullptr},
      {"area rounds half away", {{"areaSize", 0.125 * 929.0304}}, "n", "area_sqft", 0.13},
      {"length rounds", {{"linearLength", 376.428}}, "n", "linear_ft", 12.35},
      {"notes blank", {{"jobNotes", " \t"}}, "n", "notes", nullptr},
      {"attributes null", nullptr, "n", "edges", json::object()},
  };
  for (const Case& c : cases) {
    // A float status id is null. An unknown integer status id is kept while its name is null.
    // 0.125 sq ft rounds half away from zero to 0.13. 376.428 / 30.48 gives 12.35 ft.
    JobInput job = basic_job();
    job.name = c.name;
    job.attributes = c.attributes;
    EXPECT_EQ(build_job_record(job, lookups(), std::nullopt).record[c.member], c.expected) << c.what;
  }
}

TEST(JobRecord, EdgeLengthsByStyleNameInFeet) {
  JobInput job = basic_job();
  // Keys are style ids as text. "3" and "4" both name Polished, so their 0.5 ft each add up to
  // 1.0. "+5" reaches Raw and "-2" reaches Minus. A key with no style gives "Edge <key>" as
  // written, so "x" is 100 / 30.48 = 3.28 ft. The isReference summary is skipped, the non-numeric
  // "long" and the non-object "none" are ignored, and "9" at 0.0098 ft rounds to 0.00 and does not
  // appear.
  job.attributes = {{"edgeStyleSetId", "set-1"},
                    {"quantitySummary",
                     {{"drawingSummaries",
                       {{{"edgeStyleToLinearLength", {{"3", 15.24}, {"4", 15.24}, {"x", 100}, {"007", 30.48}}}},
                        {{"isReference", true}, {"edgeStyleToLinearLength", {{"5", 3048}}}},
                        {{"edgeStyleToLinearLength", {{"+5", 30.48}, {"-2", 60.96}, {"9", 0.3}, {"5 ", "long"}}}},
                        {{"edgeStyleToLinearLength", {{"99999999999999999999", 30.48}}}},
                        {{"edgeStyleToLinearLength", "none"}}}}}}};
  const json expected = {{"Polished", 1.0}, {"Edge x", 3.28}, {"Edge 007", 1.0},
                         {"Raw", 1.0},      {"Minus", 2.0},   {"Edge 99999999999999999999", 1.0}};
  EXPECT_EQ(build_job_record(job, lookups(), std::nullopt).record["edges"], expected);
}

TEST(JobRecord, Cutouts) {
  // Each entry is read from properties.cutoutType.value, and the last entry lacks it and gives no
  // cutout.
  auto entry = [](json v) { return json{{"properties", {{"cutoutType", {{"value", v}}}}}}; };
  JobInput job = basic_job();
  job.information = {{"categories",
                      {{"cutout",
                        {entry({{"radioOption", {{"value", "cutoutcutoutSink"}}},
                                {"brand", {{"value", " Blanco "}}},
                                {"model", {{"value", ""}}},
                                {"sinkMountType", {{"value", {{"radioOption", {{"value", "sinkUnder"}}}}}}},
                                {"size", {{"value", {{"width", 76.2}, {"height", 0}}}}},
                                {"quantity", {{"value", 2}}},
                                {"notes", {{"value", " a\r\nb "}}}}),
                         entry({{"quantity", {{"value", 0}}}, {"radioOption", {{"value", "cutoutCooktop"}}}}),
                         entry({{"quantity", {{"value", 0.0}}}, {"radioOption", {{"value", "cutout"}}}}),
                         json{{"properties", json::object()}}}}}}};
  // "cutoutcutoutSink" gives "Sink" and "sinkUnder" gives "Under". Width 76.2 / 2.54 is 30.0 in,
  // while height 0 and quantity 0 become null. The brand is trimmed and the empty model is null.
  // Each CR and LF in the notes becomes a newline.
  const json expected = json::array({{{"kind", "Sink"},
                                      {"brand", "Blanco"},
                                      {"model", nullptr},
                                      {"mount", "Under"},
                                      {"width_in", 30.0},
                                      {"height_in", nullptr},
                                      {"quantity", 2},
                                      {"notes", "a\n\nb"}},
                                     {{"kind", ""},
                                      {"brand", nullptr},
                                      {"model", nullptr},
                                      {"mount", nullptr},
                                      {"width_in", nullptr},
                                      {"height_in", nullptr},
                                      {"quantity", nullptr},
                                      {"notes", nullptr}},
                                     {{"kind", nullptr},
                                      {"brand", nullptr},
                                      {"model", nullptr},
                                      {"mount", nullptr},
                                      {"width_in", nullptr},
                                      {"height_in", nullptr},
                                      {"quantity", nullptr},
                                      {"notes", nullptr}}});
  EXPECT_EQ(build_job_record(job, lookups(), std::nullopt).record["cutouts"], expected);
}

TEST(JobRecord, PagesFollowTheDocumentSequenceAndKeepTheirNumbers) {
  JobInput job = basic_job();
  job.attributes = {{"reference", "A/B: C"},
                    {"edgeStyleSetId", "set-1"},
                    {"documentSequence", {"p1", 17, "p2", "p3", "missing", "p4"}}};
  job.pages = {{"p1", one_line_page()},
               {"p2",
                [] {
                  json p = one_line_page();
                  p["isReferenceOnly"] = true;
                  return p;
                }()},
               {"p3", one_line_page()},
               {"p4", json{{"elements", json::array()}}},
               {"p5", one_line_page()}};
  // Pages take their number from their place among the string ids in documentSequence, so 17 is
  // skipped and p3 is Page 3. The reference-only p2 and the empty p4 are numbered but give no
  // file. "missing" has no page, and p5 is not in the sequence.
  JobWithFiles built = build_job_record(job, lookups(), std::nullopt);
  EXPECT_EQ(built.record["pages"], 2);
  ASSERT_EQ(built.files.size(), 2u);
  EXPECT_EQ(built.files[0].key, "page:p1");
  // "/" and ":" in the reference become "-".
  EXPECT_EQ(built.files[0].file_name, "A-B- C - Page 1.dxf");
  EXPECT_EQ(built.files[1].key, "page:p3");
  EXPECT_EQ(built.files[1].file_name, "A-B- C - Page 3.dxf");
  // The job's style set gives the layer.
  EXPECT_THAT(built.files[0].content, ::testing::HasSubstr("\n8\nBACK_EDGE_P\n"));
  // For a page, read_job_file_content returns the DXF already held.
  EXPECT_EQ(read_job_file_content(built.files[0]), built.files[0].content);
}

TEST(JobRecord, PageAndPhotoBaseNames) {
  struct Case {
    std::optional<std::string> name;
    std::string reference;
    std::string page_file;
    std::string photo_file;
  } cases[] = {
      {std::nullopt, "", "LT3 job - Page 1.dxf", " - Photo 1.jpg"},
      {"   ", "", " - Page 1.dxf", " - Photo 1.jpg"},
      {"Name/1", "", "Name-1 - Page 1.dxf", " - Photo 1.jpg"},
      {"Name", std::string(100, 'r'), std::string(80, 'r') + " - Page 1.dxf", std::string(80, 'r') + " - Photo 1.jpg"},
      {"Name", std::string(90, 'x') + "\xc3\xa9", std::string(80, 'x') + " - Page 1.dxf",
       std::string(80, 'x') + " - Photo 1.jpg"},
      {"Name", "  " + std::string(79, 'e') + "\xc3\xa9\xc3\xa9", std::string(79, 'e') + "\xc3\xa9 - Page 1.dxf",
       std::string(79, 'e') + "\xc3\xa9 - Photo 1.jpg"},
  };
  Lt3Install lt3;
  lt3.photo("f", "d1.jpg", "jpeg");
  for (const Case& c : cases) {
    JobInput job = basic_job();
    job.name = c.name;
    job.attributes = {{"reference", c.reference}, {"documentSequence", {"p1"}}};
    job.pages = {{"p1", one_line_page()}};
    job.documents = {{"d1", json::object()}};
    JobWithFiles built = build_job_record(job, lookups(), lt3.store());
    ASSERT_EQ(built.files.size(), 2u);
    EXPECT_EQ(built.files[0].file_name, c.page_file);
    EXPECT_EQ(built.files[1].file_name, c.photo_file);
  }
  EXPECT_EQ(sanitize_file_name("a\\b/c:d*e?f\"g<h>i|j\tk"), "a-b-c-d-e-f-g-h-i-j\tk");
}

TEST(JobRecord, PhotosAreFoundInStoreSubFoldersOrCountedMissing) {
  Lt3Install lt3;
  lt3.photo("a", "readme.txt", "x");
  lt3.photo("b", "d-png.png", "png bytes");
  lt3.photo("c", "d-jpg.jpg", "jpg bytes");
  lt3.photo("c", "d-empty.jpg", "");
  std::filesystem::resize_file(lt3.photo("c", "d-big.jpg", ""), kMaxPhotoBytes + 1);
  std::filesystem::resize_file(lt3.photo("c", "d-max.jpg", ""), kMaxPhotoBytes);
  std::filesystem::create_directories(lt3.store() / "c" / "d-dir.jpg");
  std::filesystem::create_symlink(lt3.store() / "c" / "d-jpg.jpg", lt3.store() / "c" / "d-link.jpg");
  lt3.photo("top", "ignored", "");
  testing::write_file(lt3.store() / "d-top.jpg", "in Store itself");
  lt3.photo("c", "..jpg", "dots");

  JobInput job = basic_job();
  job.attributes = {{"reference", "Ref"}};
  job.documents = {{"d-png", {{"fileExtension", "png"}, {"index", 2}}},
                   {"d-jpg", json::object()},
                   {"d-max", {{"index", "3"}}},
                   {"d-empty", json::object()},
                   {"d-big", json::object()},
                   {"d-dir", json::object()},
                   {"d-link", json::object()},
                   {"d-top", json::object()},
                   {"../c/d-jpg", json::object()},
                   {".", {{"fileExtension", ""}}},
                   {"", {{"fileExtension", "."}}},
                   {".", json::object()},
                   {"d-gone", {{"fileExtension", 5}}}};
  // Of 13 documents, three are found: d-png and d-jpg, plus d-max at exactly kMaxPhotoBytes. The
  // empty, oversized, directory, symlinked and Store-level files are missing. So are the escaping
  // "../" id, the "." and "" ids, "..jpg" and the non-string extension, making 10.
  JobWithFiles built = build_job_record(job, lookups(), lt3.store());
  EXPECT_EQ(built.record["photos"], 13);
  EXPECT_EQ(built.record["photos_missing"], 10);
  EXPECT_EQ(built.photos_missing, 10u);
  ASSERT_EQ(built.files.size(), 3u);
  EXPECT_EQ(built.files[0].key, "photo:d-png");
  // The photo number is index plus one, so index 2 gives Photo 3. A missing or non-integer index
  // gives Photo 1, and the default extension is jpg.
  EXPECT_EQ(built.files[0].file_name, "Ref - Photo 3.png");
  EXPECT_EQ(read_job_file_content(built.files[0]), "png bytes");
  EXPECT_EQ(built.files[1].file_name, "Ref - Photo 1.jpg");
  EXPECT_EQ(built.files[2].file_name, "Ref - Photo 1.jpg");
  // No photo bytes are held until the file is sent.
  for (const JobFile& file : built.files) EXPECT_TRUE(file.content.empty());

  // A photo that went away, or grew past the limit, is left out when sent.
  std::filesystem::remove(lt3.store() / "c" / "d-jpg.jpg");
  EXPECT_EQ(read_job_file_content(built.files[1]), std::nullopt);
  std::filesystem::resize_file(lt3.store() / "c" / "d-max.jpg", kMaxPhotoBytes + 1);
  EXPECT_EQ(read_job_file_content(built.files[2]), std::nullopt);
  // One swapped for a FIFO is left out at once, not waited on.
  std::filesystem::remove(lt3.store() / "c" / "d-max.jpg");
  ASSERT_EQ(::mkfifo((lt3.store() / "c" / "d-max.jpg").c_str(), 0600), 0);
  EXPECT_EQ(read_job_file_content(built.files[2]), std::nullopt);

  // Without a Store folder every document is missing.
  JobWithFiles without = build_job_record(job, lookups(), std::nullopt);
  EXPECT_EQ(without.record["photos_missing"], 13);
  EXPECT_EQ(without.photos_missing, 13u);
  EXPECT_TRUE(without.files.empty());
}

TEST(JobRecord, UpdatedAtFromTicks) {
  struct Case {
    std::int64_t ticks;
    std::string text;
  } cases[] = {
      {638'500'000'000'000'000, "2024-04-29T15:06:40+00:00"},
      {638'500'000'009'999'999, "2024-04-29T15:06:40+00:00"},
      {621'355'968'000'000'000, "1970-01-01T00:00:00+00:00"},
      {621'355'967'999'000'000, "1970-01-01T00:00:00+00:00"},  // toward zero
      {621'355'967'900'000'000, "1969-12-31T23:59:50+00:00"},
      {0, "0001-01-01T00:00:00+00:00"},
      {3'155'378'975'999'999'999, "9999-12-31T23:59:59+00:00"},
      {std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00+00:00"},
      {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(ticks_to_rfc3339(c.ticks), c.text) << c.ticks;
}

}  // namespace
}  // namespace drive_core::lt3raptor
