/*
 * Renders the elements of one drawing page as DXF group pairs. write_dxf_page walks each top-level
 * element through write_dxf_entities into one buffer, and wraps that buffer in the header and
 * footer only when at least one entity was written. write_dxf_entities skips deleted elements,
 * takes a layer from the element's edge style, and picks one writer per entity kind by "type",
 * opening DropIn and SeamLine containers. Each writer appends nothing and returns false when a
 * point or size it needs is missing, so such an element is dropped silently.
 */
#include "lt3raptor/dxf.hpp"

#include <cmath>
#include <string_view>
#include <vector>

#include "number_text.hpp"
#include "text.hpp"

namespace drive_core::lt3raptor {
namespace {

// Group-code and value lines. The entities are appended right after this text, and kFooter closes
// both the section and the file.
constexpr std::string_view kHeader = "0\nSECTION\n2\nHEADER\n9\n$INSUNITS\n70\n1\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n";
constexpr std::string_view kFooter = "0\nENDSEC\n0\nEOF\n";
constexpr double kCmPerInch = 2.54;
constexpr double kDegreesPerRadian = 57.29577951308232;

struct Point {
  double x;
  double y;
};

// A point member in inches; none unless "x" and "y" are both numbers.
std::optional<Point> point_in_inches(const Json& element, std::string_view key) {
  // An absent member gives no point, and so does a member whose "x" or "y" is missing or not a
  // number. Both coordinates are divided by 2.54, so 254 cm becomes 100 inches.
  const Json* point = member(element, key);
  if (point == nullptr) return std::nullopt;
  auto x = as_number(member(*point, "x"));
  auto y = as_number(member(*point, "y"));
  if (!x || !y) return std::nullopt;
  return Point{*x / kCmPerInch, *y / kCmPerInch};
}

// Each DXF group is two lines, the group code and then its value. Nothing is escaped here, so
// callers must pass values that hold no CR or LF.
void pair(std::string& out, std::string_view code, std::string_view value) {
  out.append(code);
  out.push_back('\n');
  out.append(value);
  out.push_back('\n');
}

// Fixed notation with the given number of decimals: positions and radii use 5, text height and arc
// angles use 4, and text rotation uses 3.
void number_pair(std::string& out, std::string_view code, double value, int decimals) {
  pair(out, code, format_fixed(value, decimals));
}

// A value must stay on its one line: every CR and LF becomes a blank.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is never scanned again:
  // "WALLWALL" gives "BACK_EDGEBACK_EDGE".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string layer_of(const Json& element, const StyleMap& styles) {
  // An element without an integer edgeStyle gets id -1, so it falls to "LT3_-1" unless the style
  // map holds -1. Containers and text get a layer too, but only lines, arcs and circles use it.
  const std::int64_t style_id = as_i64(member(element, "edgeStyle")).value_or(-1);
  if (auto it = styles.find(style_id); it != styles.end()) {
    return one_line(replace_all(it->second.dxf_layer, "WALL", "BACK_EDGE"));
  }
  return "LT3_" + std::to_string(style_id);
}

// Reduces an angle in degrees into [0, 360) the way C's fmod does.
double wrap_degrees(double degrees) {
  // fmod keeps the sign of the dividend: -90 stays -90 here and is lifted to 270 below, while 725
  // gives 5.
  double wrapped = std::fmod(degrees, 360.0);
  if (wrapped < 0) wrapped += 360.0;
  return wrapped;
}

bool write_line(std::string& out, const Json& element, const std::string& layer) {
  auto start = point_in_inches(element, "start");
  auto end = point_in_inches(element, "end");
  if (!start || !end) return false;
  pair(out, "0", "LINE");
  pair(out, "8", layer);
  number_pair(out, "10", start->x, 5);
  number_pair(out, "20", start->y, 5);
  pair(out, "30", "0");
  number_pair(out, "11", end->x, 5);
  number_pair(out, "21", end->y, 5);
  pair(out, "31", "0");
  return true;
}

bool write_arc(std::string& out, const Json& element, const std::string& layer) {
  auto origin = point_in_inches(element, "origin");
  auto start = point_in_inches(element, "start");
  auto end = point_in_inches(element, "end");
  if (!origin || !start || !end) return false;
  double radius = 0;
  // A given radius is in centimetres. Without one, the radius is the distance from origin to
  // start, already in inches, and the end point is not checked against it.
  if (auto given = as_number(member(element, "radius"))) {
    radius = *given / kCmPerInch;
  } else {
    radius = std::hypot(start->x - origin->x, start->y - origin->y);
  }
  // atan2 answers in (-180, 180], so the raw angles can be negative before they are wrapped.
  const double a1 = std::atan2(start->y - origin->y, start->x - origin->x) * kDegreesPerRadian;
  const double a2 = std::atan2(end->y - origin->y, end->x - origin->x) * kDegreesPerRadian;
  // DXF arcs run counter-clockwise from the start angle; the drawn arc is
  // always the minor one between the two points.
  const double sweep = wrap_degrees(a2 - a1);
  // Trace: a start at -10° and an end at 10° give a sweep of 20, so the arc runs from 350 to 10.
  // Swap the two points and the sweep is 340, which is over 180, so the ends swap and the output
  // is again 350 to 10.
  const double from = wrap_degrees(sweep > 180.0 ? a2 : a1);
  const double to = wrap_degrees(sweep > 180.0 ? a1 : a2);
  pair(out, "0", "ARC");
  pair(out, "8", layer);
  number_pair(out, "10", origin->x, 5);
  number_pair(out, "20", origin->y, 5);
  pair(out, "30", "0");
  number_pair(out, "40", radius, 5);
  number_pair(out, "50", from, 4);
  number_pair(out, "51", to, 4);
  return true;
}

bool write_circle(std::string& out, const Json& element, const std::string& layer) {
  auto origin = point_in_inches(element, "origin");
  auto width = as_number(member(element, "width"));
  auto height = as_number(member(element, "height"));
  // An Ellipse becomes a circle only when width and height are numbers within 0.01 cm of each
  // other; a NaN fails this test too. Any other ellipse gives nothing. The radius is half the
  // width, so a width of 5.08 gives 1 inch.
  if (!origin || !width || !height || !(std::fabs(*width - *height) <= 0.01)) return false;
  pair(out, "0", "CIRCLE");
  pair(out, "8", layer);
  number_pair(out, "10", origin->x, 5);
  number_pair(out, "20", origin->y, 5);
  pair(out, "30", "0");
  number_pair(out, "40", *width * 0.5 / kCmPerInch, 5);
  return true;
}

bool write_text(std::string& out, const Json& element) {
  // The start point is preferred, and origin is the fallback when start is missing or incomplete.
  auto at = point_in_inches(element, "start");
  if (!at) at = point_in_inches(element, "origin");
  const std::string* raw = as_string(member(element, "text"));
  if (raw == nullptr || !at) return false;
  std::string_view text = trim_white_space(*raw);
  if (text.empty()) return false;
  // Height defaults to 0.5 inch. A given height is converted, scaled by 0.7 and floored at 0.1, so
  // 2.54 gives 0.7 and 0.2 gives 0.1.
  double height = 0.5;
  if (auto given = as_number(member(element, "height"))) {
    height = std::max(*given / kCmPerInch * 0.7, 0.1);
  }
  // Rotation is turned into degrees but not wrapped, so -π/2 gives -90.
  const double rotation = as_number(member(element, "angle")).value_or(0.0) * kDegreesPerRadian;
  pair(out, "0", "TEXT");
  // Text always goes on the TEXT layer, whatever its edge style.
  pair(out, "8", "TEXT");
  number_pair(out, "10", at->x, 5);
  number_pair(out, "20", at->y, 5);
  pair(out, "30", "0");
  number_pair(out, "40", height, 4);
  pair(out, "1", one_line(std::string(text)));
  number_pair(out, "50", rotation, 3);
  return true;
}

}  // namespace

std::size_t write_dxf_entities(std::string& out, const Json& element, const StyleMap& styles) {
  // Containers nest without bound in the stored drawing: walk them with a
  // stack of our own instead of recursing. Children are pushed in reverse
  // so they come out in order.
  std::size_t count = 0;
  std::vector<const Json*> pending{&element};
  while (!pending.empty()) {
    const Json& current = *pending.back();
    pending.pop_back();
    // A deleted element is skipped together with all of its children, since they are never pushed.
    if (is_true(member(current, "isDeleted"))) continue;
    const std::string layer = layer_of(current, styles);
    const std::string* type = as_string(member(current, "type"));
    // Elements without a string type, and types not named below, add nothing.
    if (type == nullptr) continue;
    if (*type == "Line") {
      count += write_line(out, current, layer) ? 1 : 0;
    } else if (*type == "Arc") {
      count += write_arc(out, current, layer) ? 1 : 0;
    } else if (*type == "Ellipse") {
      count += write_circle(out, current, layer) ? 1 : 0;
    } else if (*type == "Text") {
      count += write_text(out, current) ? 1 : 0;
    } else if (*type == "DropIn" || *type == "SeamLine") {
      const Json* children = member(current, "elements");
      if (children != nullptr && children->is_array()) {
        for (auto it = children->rbegin(); it != children->rend(); ++it) pending.push_back(&*it);
      }
    }
  }
  return count;
}

std::optional<std::string> write_dxf_page(const Json& page, const StyleMap& styles) {
  const Json* elements = member(page, "elements");
  if (elements == nullptr || !elements->is_array()) return std::nullopt;
  std::string entities;
  std::size_t count = 0;
  for (const Json& element : *elements) count += write_dxf_entities(entities, element, styles);
  // A page whose elements were all deleted, unknown or incomplete gives no file rather than an
  // empty drawing.
  if (count == 0) return std::nullopt;
  std::string file;
  file.reserve(kHeader.size() + entities.size() + kFooter.size());
  file.append(kHeader).append(entities).append(kFooter);
  return file;
}

}  // namespace drive_core::lt3raptor
