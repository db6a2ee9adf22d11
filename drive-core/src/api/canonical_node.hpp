#pragma once
// A fast reader for the exact text DriveNode::to_json writes: the eleven
// keys in order, compact, strings with only the escapes that writer uses.
// The offline cache hands such texts back thousands at a time (folder
// listings), and a general JSON reader spends most of its time on shapes
// these texts never have. Pure; thread-safe.

#include <optional>
#include <string_view>

#include "api/node_listing.hpp"
#include "api/records.hpp"

namespace drive_core::api {

// The node when the text is exactly in that form (and its strings valid
// UTF-8); none for any other text, which the general reader then judges.
// Whatever it reads, the general reader reads the same.
std::optional<DriveNode> read_canonical_node(std::string_view text);

// The same form read as views into `text`, for texts none of whose strings
// holds an escape (the usual case); none for every other text. Whenever it
// gives a view, read_canonical_node gives the same values.
std::optional<NodeView> read_canonical_node_view(std::string_view text);

// True when `text` is exactly node.to_json(), told without writing it: the
// text is in that form, none of its strings holds an escape, and each value
// is the node's. False means only "not shown": an escaped text may still be
// the node's, and the caller compares the written text.
bool is_canonical_text_of(const DriveNode& node, std::string_view text);

}  // namespace drive_core::api
