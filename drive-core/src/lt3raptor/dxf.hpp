#pragma once
// One drawing page of an LT3Raptor job as a minimal DXF file: a HEADER that
// declares inches, then LINE, ARC, CIRCLE and TEXT entities. Text form, LF
// line ends, UTF-8. Lengths arrive in centimetres and angles in radians;
// they leave in inches and degrees, numbers in fixed notation
// (format_fixed, number_text.hpp) whatever the process locale. Pure functions; thread-safe.

#include <cstddef>
#include <optional>
#include <string>

#include "lt3raptor/attributes.hpp"
#include "lt3raptor/lookups.hpp"

namespace drive_core::lt3raptor {

// The DXF text of a page; none when the page has no "elements" array or
// its elements give no entity.
std::optional<std::string> write_dxf_page(const Json& page, const StyleMap& styles);

// Appends the entities of one element, and of the elements nested in its
// DropIn and SeamLine containers to any depth, and returns how many.
std::size_t write_dxf_entities(std::string& out, const Json& element, const StyleMap& styles);

}  // namespace drive_core::lt3raptor
