#pragma once
// The XML bodies of the WebDAV server and the texts placed in them: escaping,
// the PROPFIND entry of one resource (its dates written as dates.hpp does),
// the multistatus documents of a folder listing, a single resource and the
// folders above the drive, the PROPPATCH answer and the lock discovery body.
//
// Every document is a fixed template filled in, without white space or line
// breaks, the prefix "D" bound to "DAV:". Pure functions: no state, no I/O,
// thread-safe, never fail. Whatever text goes in, the output is well-formed
// XML: escaped text is valid UTF-8 free of the characters XML 1.0 forbids.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/node_listing.hpp"
#include "api/records.hpp"
#include "webdav/proppatch_scan.hpp"

namespace drive_core::webdav {

// Replaces "&", "<", ">", '"' and "'" by their entity references. Bytes that
// are not well-formed UTF-8, and the characters XML 1.0 cannot carry at all
// (controls other than tab, LF and CR; U+FFFE, U+FFFF), become U+FFFD.
std::string xml_escape(std::string_view text);

// What one PROPFIND entry shows. The views must outlive the call.
struct EntryProps {
  std::string_view path;  // drive path; "" is the drive's root
  bool is_folder = false;
  std::uint64_t size = 0;
  std::optional<std::string_view> etag = std::nullopt;
  std::optional<std::string_view> modified = std::nullopt;  // RFC 3339
  std::optional<std::string_view> created = std::nullopt;   // RFC 3339
};

// The props of a drive node: its path, folder when its type is exactly
// "folder", its size (0 when absent or negative), etag, updated_at as
// modified and created_at as created. Views into `node`.
EntryProps node_props(const api::DriveNode& node);
// The same of a node's view; views into what `node` views.
EntryProps node_props(const api::NodeView& node);

// One <D:response> element: escaped href and display name ("drive" for the
// root, else the text after the last "/"), resource type, size,
// getlastmodified, creationdate and, with an etag, <D:getetag>"{etag}"</D:getetag>.
std::string propfind_entry(const EntryProps& props, std::string_view prefix);

// The multistatus document of a folder listing: the folder's own entry (size
// 0, no etag, 1970 dates), one entry per child in the order given, then
// `extra_entries` (already built <D:response> elements, such as the folder's
// local-only files) before the closing tag.
std::string folder_multistatus(std::string_view folder_path, const std::vector<api::DriveNode>& children,
                               std::string_view prefix, std::string_view extra_entries = {});

// folder_multistatus of a listing's entries, in its order: the same bytes
// as for the records the entries view.
std::string folder_listing_multistatus(std::string_view folder_path, const api::NodeListing& children,
                                       std::string_view prefix, std::string_view extra_entries = {});

// The document folder_listing_multistatus makes, made piece by piece: the
// answer to a large folder's PROPFIND is written as it is made and never
// held whole. Its exact length is counted when it is built. Owns the
// listing and the texts; one thread at a time.
class FolderDocument {
 public:
  FolderDocument(std::string folder_path, api::NodeListing children, std::string_view prefix,
                 std::string extra_entries);
  // The whole document's length in bytes.
  std::size_t size() const { return size_; }
  // Appends the next entries to `out` until it holds at least `at_least`
  // bytes or the document is complete; false once nothing is left.
  bool append_next(std::string& out, std::size_t at_least);

 private:
  std::size_t parts() const { return children_.size() + 2; }

  std::string folder_path_;
  api::NodeListing children_;
  std::string href_base_;
  std::string extra_entries_;
  std::size_t size_ = 0;
  std::size_t next_ = 0;  // the next part: 0 the head, then each child, then the end
};

// The multistatus document around one entry.
std::string resource_multistatus(std::string_view entry);

// The answer to a PROPFIND of a folder above the mount prefix: one
// collection "drive" whose href is the target cut at "?"/"#", escaped, as
// sent. Call it only for targets is_mount_ancestor() accepts, which never
// carry the mount token.
std::string server_root_multistatus(std::string_view target);

// The PROPPATCH answer: every property scan_proppatch (webdav/proppatch_scan.hpp)
// finds in the body reported as set with 200 (nothing is stored), under the escaped href of the drive path, with the
// body's declarations copied onto <D:multistatus> and xmlns:D="DAV:" added
// unless the body declares the prefix D itself.
std::string proppatch_multistatus(std::string_view path, std::string_view body, std::string_view prefix);
// The same answer from a body already scanned (a large body is scanned as
// it is read, never held whole).
std::string proppatch_multistatus(std::string_view path, const ProppatchNames& names, std::string_view prefix);

// The body of a successful LOCK: one exclusive write lock of depth infinity
// and time-out "Second-3600" with the escaped token and lock root href.
std::string lock_discovery_body(std::string_view lock_root_href, std::string_view token);

}  // namespace drive_core::webdav
