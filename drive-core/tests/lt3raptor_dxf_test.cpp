// DXF drawings of LT3Raptor pages: exact bytes, number formatting, layers,
// each element type, containers; and dxflib reading our files back.

#include <dxflib/dl_creationadapter.h>
#include <dxflib/dl_dxf.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comma_locale.hpp"
#include "lt3raptor/dxf.hpp"
#include "number_text.hpp"
#include "test_files.hpp"

namespace drive_core::lt3raptor {
namespace {

using nlohmann::json;

// Checks the DXF writer for LT3Raptor pages. write_dxf_page wraps the entities of a page's
// elements between kHeader and kFooter, and gives nothing when no entity results.
// write_dxf_entities appends one element's entities and returns how many it wrote, and
// format_fixed prints the numbers. Input coordinates are divided by 2.54, so 254 comes out as 100.
// kStyles maps style ids to a name and a layer; "WALL" in a layer is written as "BACK_EDGE" and CR
// LF as two spaces. The tests compare whole files with a golden fixture, probe each element type
// through group-code substrings, and read the output back with dxflib.
const StyleMap kStyles = {{5, {"Polished", "WALL_OUT"}}, {6, {"Raw", "EDGE\r\nRAW"}}, {7, {"Wall", "WALLWALL"}}};

// $INSUNITS 1 means inches in DXF, and the header ends by opening the ENTITIES section, which the
// footer closes; 354 and 355 check their lengths.
constexpr std::string_view kHeader = "0\nSECTION\n2\nHEADER\n9\n$INSUNITS\n70\n1\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n";
constexpr std::string_view kFooter = "0\nENDSEC\n0\nEOF\n";

// Holds each element type once: a styled line, an unstyled arc, an ellipse of unknown style 9 that
// is close enough to round to become a circle, a two-line text turned 90 degrees, a line nested in
// DropIn and SeamLine whose tiny negative x prints as -0.00000, and a deleted line that writes
// nothing.
json small_page() {
  return {{"elements",
           {{{"type", "Line"}, {"edgeStyle", 5}, {"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 254}, {"y", 127}}}},
            {{"type", "Arc"},
             {"origin", {{"x", 0}, {"y", 0}}},
             {"start", {{"x", 2.54}, {"y", 0}}},
             {"end", {{"x", 0}, {"y", 2.54}}}},
            {{"type", "Ellipse"},
             {"edgeStyle", 9},
             {"origin", {{"x", -2.54}, {"y", 5.08}}},
             {"width", 10},
             {"height", 10.005}},
            {{"type", "Text"},
             {"start", {{"x", 2.54}, {"y", 2.54}}},
             {"text", "  A\r\nB  "},
             {"height", 1},
             {"angle", std::numbers::pi / 2}},
            {{"type", "DropIn"},
             {"elements",
              {{{"type", "SeamLine"},
                {"elements",
                 {{{"type", "Line"},
                   {"edgeStyle", 5},
                   {"start", {{"x", -0.0000001}, {"y", 0}}},
                   {"end", {{"x", 2.54}, {"y", 2.54}}}}}}}}}},
            {{"type", "Line"}, {"isDeleted", true}, {"start", {{"x", 1}, {"y", 1}}}, {"end", {{"x", 2}, {"y", 2}}}}}}};
}

TEST(DxfPage, SmallPageMatchesGoldenBytes) {
  auto dxf = write_dxf_page(small_page(), kStyles);
  ASSERT_TRUE(dxf);
  EXPECT_EQ(*dxf, testing::read_file(std::string(DRIVE_TEST_FIXTURES) + "/lt3raptor/small-page.dxf"));
  // The text and style inputs hold CR LF, yet no carriage return may reach the file.
  EXPECT_EQ(dxf->find('\r'), std::string::npos);
  EXPECT_EQ(kHeader.size(), 66u);
  EXPECT_EQ(kFooter.size(), 15u);
}

// The desktop toolkit sets the process locale from the user's environment;
// under a German one the drawing must still be the same bytes, since
// "100,00000" is no number to a DXF reader.
TEST(DxfPage, ACommaDecimalLocaleChangesNoByte) {
  const std::string golden = testing::read_file(std::string(DRIVE_TEST_FIXTURES) + "/lt3raptor/small-page.dxf");
  // The assertion makes the test fail, rather than pass without meaning, if the comma locale could
  // not be set.
  testing::CommaLocale german;
  ASSERT_TRUE(german.active());
  auto dxf = write_dxf_page(small_page(), kStyles);
  ASSERT_TRUE(dxf);
  EXPECT_EQ(*dxf, golden);
}

TEST(DxfPage, PagesWithoutEntitiesGiveNoFile) {
  // Each case gives no entity: no elements, an empty or non-array list, only deleted elements, a
  // type in the wrong letter case, an empty container, and a null page.
  const json cases[] = {
      json::object(),
      {{"elements", json::array()}},
      {{"elements", "Line"}},
      {{"elements",
        {{{"type", "Line"}, {"isDeleted", true}, {"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 1}, {"y", 1}}}}}}},
      {{"elements", {{{"type", "line"}, {"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 1}, {"y", 1}}}}}}},
      {{"elements", {{{"type", "DropIn"}, {"elements", json::array()}}}}},
      json(nullptr),
  };
  for (const json& page : cases) EXPECT_FALSE(write_dxf_page(page, kStyles)) << page.dump();
}

// 0.125 to 2 places gives 0.12 and 0.375 gives 0.38, both to the even digit, and 2.5 gives 2.
// Negative zero and tiny negatives keep their sign, and 1e20 is written out in full digits, never
// in exponent form.
TEST(DxfNumbers, FixedDecimalsRoundHalfToEvenAndKeepNegativeZero) {
  struct Case {
    double value;
    int decimals;
    std::string text;
  } cases[] = {
      {0.0, 5, "0.00000"},         {-0.0, 5, "-0.00000"},
      {-0.000001, 5, "-0.00000"},  {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},          {2.5, 0, "2"},
      {100.0, 5, "100.00000"},     {1.0 / 3.0, 4, "0.3333"},
      {-12.3456789, 3, "-12.346"}, {1e20, 3, "100000000000000000000.000"},
      {0.00001, 5, "0.00001"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.value;
  // 1e300 gives 301 integer digits, a point and 5 decimals, 307 characters in all.
  EXPECT_EQ(format_fixed(1e300, 5).size(), 301u + 6u);
}

// The entity text of one element, without header and footer.
std::string entities(const json& element, std::size_t expected_count = 1) {
  std::string out;
  EXPECT_EQ(write_dxf_entities(out, element, kStyles), expected_count) << element.dump();
  return out;
}

TEST(DxfEntities, LayerComesFromTheStyleMapOrTheStyleId) {
  auto line = [](json style) {
    json e = {{"type", "Line"}, {"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 1}, {"y", 1}}}};
    if (!style.is_null()) e["edgeStyle"] = style;
    return e;
  };
  struct Case {
    json style;
    std::string layer;
  } cases[] = {
      {5, "BACK_EDGE_OUT"},
      {7, "BACK_EDGEBACK_EDGE"},
      {6, "EDGE  RAW"},
      {12, "LT3_12"},
      {12.0, "LT3_-1"},
      {"5", "LT3_-1"},
      {nullptr, "LT3_-1"},
      {-3, "LT3_-3"},
      {json(18446744073709551615u), "LT3_-1"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(entities(line(c.style)), ::testing::StartsWith("0\nLINE\n8\n" + c.layer + "\n10\n")) << c.style.dump();
  }
}

TEST(DxfEntities, ArcsAreAlwaysTheMinorArcCounterClockwise) {
  auto arc = [](json origin, json start, json end) {
    return json{{"type", "Arc"}, {"origin", origin}, {"start", start}, {"end", end}};
  };
  auto pt = [](double x, double y) { return json{{"x", x}, {"y", y}}; };
  struct Case {
    json element;
    std::string radius, from, to;
  } cases[] = {
      {arc(pt(0, 0), pt(2.54, 0), pt(0, 2.54)), "1.00000", "0.0000", "90.0000"},
      {arc(pt(0, 0), pt(0, 2.54), pt(2.54, 0)), "1.00000", "0.0000", "90.0000"},
      {arc(pt(0, 0), pt(2.54, 0), pt(-2.54, 0)), "1.00000", "0.0000", "180.0000"},
      {arc(pt(0, 0), pt(-2.54, 0), pt(2.54, 0)), "1.00000", "180.0000", "0.0000"},
      {arc(pt(0, 0), pt(0, -2.54), pt(2.54, 0)), "1.00000", "270.0000", "0.0000"},
      {arc(pt(2.54, 2.54), pt(10.16, 2.54), pt(2.54, 10.16)), "3.00000", "0.0000", "90.0000"},
  };
  for (const Case& c : cases) {
    std::string text = entities(c.element);
    EXPECT_THAT(text, ::testing::HasSubstr("\n40\n" + c.radius + "\n50\n" + c.from + "\n51\n" + c.to + "\n"))
        << c.element.dump();
  }
  json with_radius = arc(pt(0, 0), pt(2.54, 0), pt(0, 2.54));
  // An explicit radius takes precedence: 5.08 / 2.54 gives 2.
  with_radius["radius"] = 5.08;
  EXPECT_THAT(entities(with_radius), ::testing::HasSubstr("\n40\n2.00000\n"));
  json missing = arc(pt(0, 0), pt(2.54, 0), json::object());
  // An arc whose end point has no coordinates writes nothing.
  entities(missing, 0);
}

TEST(DxfEntities, EllipsesBecomeCirclesOnlyWhenRound) {
  auto ellipse = [](json w, json h) {
    return json{{"type", "Ellipse"}, {"origin", {{"x", 0}, {"y", 0}}}, {"width", w}, {"height", h}};
  };
  // 10 by 10.005 counts as round, and the radius 1.96850 is 10 / 2 / 2.54, set by the width, here
  // the smaller of the two.
  EXPECT_THAT(entities(ellipse(10, 10.005)), ::testing::HasSubstr("0\nCIRCLE\n8\nLT3_-1\n"));
  EXPECT_THAT(entities(ellipse(10, 10.005)), ::testing::EndsWith("\n40\n1.96850\n"));
  // A clearly oval ellipse, or one with a non-numeric size, writes nothing.
  entities(ellipse(10, 12), 0);
  entities(ellipse(10, "10"), 0);
}

TEST(DxfEntities, TextsAreTrimmedOnOneLineWithTheirHeight) {
  auto text = [](json value, json height) {
    json e = {{"type", "Text"}, {"origin", {{"x", 0}, {"y", 0}}}, {"text", value}};
    if (!height.is_null()) e["height"] = height;
    return e;
  };
  struct Case {
    json element;
    std::string height;
    std::string value;
  } cases[] = {
      {text("  A\r\nB  ", 1), "0.2756", "A  B"},
      {text("x", 0.2), "0.1000", "x"},
      {text("x", nullptr), "0.5000", "x"},
      {text("x", "big"), "0.5000", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(entities(c.element), ::testing::HasSubstr("\n40\n" + c.height + "\n1\n" + c.value + "\n50\n0.000\n"));
  }
  // Text that is blank after trimming, or not a string, writes nothing; so does a start point
  // without y when there is no origin.
  entities(text("   ", 1), 0);
  entities(text(5, 1), 0);
  json no_point = {{"type", "Text"}, {"text", "x"}, {"start", {{"x", 1}}}};
  entities(no_point, 0);
  // "start" wins over "origin" when both are usable.
  json both = {{"type", "Text"}, {"text", "x"}, {"start", {{"x", 2.54}, {"y", 0}}}, {"origin", {{"x", 0}, {"y", 0}}}};
  // The start point's 2.54 prints as 1.00000, not the origin's 0.
  EXPECT_THAT(entities(both), ::testing::HasSubstr("\n10\n1.00000\n"));
}

TEST(DxfEntities, ContainersAreFollowedToAnyDepthUnlessDeleted) {
  json leaf = {{"type", "Line"}, {"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 1}, {"y", 1}}}};
  json deep = leaf;
  // Each of the 20000 levels adds one sibling leaf, and the innermost leaf makes 20001 lines.
  for (int i = 0; i < 20000; ++i) {
    json container = {{"type", i % 2 == 0 ? "DropIn" : "SeamLine"}, {"elements", json::array()}};
    container["elements"].push_back(std::move(deep));
    container["elements"].push_back(leaf);
    deep = std::move(container);
  }
  std::string out;
  EXPECT_EQ(write_dxf_entities(out, deep, kStyles), 20001u);
  // Deleting a container drops both its children.
  json deleted = {{"type", "DropIn"}, {"isDeleted", true}, {"elements", json::array({leaf, leaf})}};
  entities(deleted, 0);
  json integers = {{"type", "Line"}, {"start", {{"x", 1}, {"y", 2}}}, {"end", {{"x", 3}, {"y", 4}}}};
  json floats = {{"type", "Line"}, {"start", {{"x", 1.0}, {"y", 2.0}}}, {"end", {{"x", 3.0}, {"y", 4.0}}}};
  // Integer and float coordinates must give the same bytes.
  EXPECT_EQ(entities(integers), entities(floats));
}

// dxflib, a DXF reader of its own, reading our files back.
struct Recorded : DL_CreationAdapter {
  std::vector<std::pair<std::string, DL_LineData>> lines;
  std::vector<std::pair<std::string, DL_ArcData>> arcs;
  std::vector<std::pair<std::string, DL_CircleData>> circles;
  std::vector<std::pair<std::string, DL_TextData>> texts;
  // Stays -1 unless the header variable is read, so 541 shows that dxflib parsed the header.
  int insunits = -1;

  void addLine(const DL_LineData& d) override { lines.emplace_back(getAttributes().getLayer(), d); }
  void addArc(const DL_ArcData& d) override { arcs.emplace_back(getAttributes().getLayer(), d); }
  void addCircle(const DL_CircleData& d) override { circles.emplace_back(getAttributes().getLayer(), d); }
  void addText(const DL_TextData& d) override { texts.emplace_back(getAttributes().getLayer(), d); }
  // The last argument is the group code, which is not needed here.
  void setVariableInt(const std::string& key, int value, int) override {
    if (key == "$INSUNITS") insunits = value;
  }
};

TEST(DxfPage, DxflibReadsEveryEntityBack) {
  auto dxf = write_dxf_page(small_page(), kStyles);
  ASSERT_TRUE(dxf);
  std::istringstream stream(*dxf);
  Recorded got;
  DL_Dxf reader;
  ASSERT_TRUE(reader.in(stream, &got));
  EXPECT_EQ(got.insunits, 1);

  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[0].first, "BACK_EDGE_OUT");
  EXPECT_DOUBLE_EQ(got.lines[0].second.x1, 0);
  EXPECT_DOUBLE_EQ(got.lines[0].second.y1, 0);
  // (254, 127) divided by 2.54 gives (100, 50).
  EXPECT_DOUBLE_EQ(got.lines[0].second.x2, 100);
  EXPECT_DOUBLE_EQ(got.lines[0].second.y2, 50);
  EXPECT_DOUBLE_EQ(got.lines[0].second.z2, 0);
  // The line nested two containers deep keeps style 5's layer.
  EXPECT_EQ(got.lines[1].first, "BACK_EDGE_OUT");
  EXPECT_DOUBLE_EQ(got.lines[1].second.x2, 1);
  EXPECT_DOUBLE_EQ(got.lines[1].second.y2, 1);

  ASSERT_EQ(got.arcs.size(), 1u);
  EXPECT_EQ(got.arcs[0].first, "LT3_-1");
  EXPECT_DOUBLE_EQ(got.arcs[0].second.radius, 1);
  EXPECT_DOUBLE_EQ(got.arcs[0].second.angle1, 0);
  EXPECT_DOUBLE_EQ(got.arcs[0].second.angle2, 90);

  ASSERT_EQ(got.circles.size(), 1u);
  // Style 9 is not in kStyles, so its layer is LT3_9.
  EXPECT_EQ(got.circles[0].first, "LT3_9");
  // The origin (-2.54, 5.08) divided by 2.54 gives (-1, 2).
  EXPECT_DOUBLE_EQ(got.circles[0].second.cx, -1);
  EXPECT_DOUBLE_EQ(got.circles[0].second.cy, 2);
  EXPECT_DOUBLE_EQ(got.circles[0].second.radius, 1.9685);

  ASSERT_EQ(got.texts.size(), 1u);
  // Texts are written on layer "TEXT" whatever their style.
  EXPECT_EQ(got.texts[0].first, "TEXT");
  EXPECT_EQ(got.texts[0].second.text, "A  B");
  EXPECT_DOUBLE_EQ(got.texts[0].second.ipx, 1);
  EXPECT_DOUBLE_EQ(got.texts[0].second.ipy, 1);
  EXPECT_DOUBLE_EQ(got.texts[0].second.height, 0.2756);
  EXPECT_NEAR(got.texts[0].second.angle, std::numbers::pi / 2, 1e-9);  // dxflib hands radians back
}

}  // namespace
}  // namespace drive_core::lt3raptor
