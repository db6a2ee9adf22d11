#include "webdav/multistatus.hpp"

#include <array>
#include <charconv>
#include <type_traits>

#include "text.hpp"
#include "dates.hpp"
#include "webdav/paths.hpp"
#include "webdav/proppatch_scan.hpp"

namespace drive_core::webdav {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kXmlHeader = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr std::string_view kMultistatusOpen = "<D:multistatus xmlns:D=\"DAV:\">";
constexpr std::string_view kMultistatusClose = "</D:multistatus>";

// ---------------------------------------------------------------------------
// Escaping and percent-encoding straight into the output

// Stands in for the output string to count what the same code would write:
// a document's exact length comes from the code that writes it.
struct ByteCount {
  std::size_t bytes = 0;
  void append(const char*, std::size_t n) { bytes += n; }
  ByteCount& operator+=(std::string_view text) {
    bytes += text.size();
    return *this;
  }
};

// What xml_escape does with a byte of valid UTF-8.
enum class ByteClass : unsigned char { kCopy, kEntity, kForbidden, kMaybeNonCharacter };

constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> t{};
  for (unsigned c = 0; c < 0x20; ++c) t[c] = ByteClass::kForbidden;
  t['\t'] = t['\n'] = t['\r'] = ByteClass::kCopy;
  for (unsigned char c : std::string_view("&<>\"'")) t[c] = ByteClass::kEntity;
  t[0xEF] = ByteClass::kMaybeNonCharacter;  // the lead byte of U+FFFE and U+FFFF
  return t;
}();

std::string_view entity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return "&apos;";
  }
}

// xml_escape of valid UTF-8, appended; runs of plain bytes are copied whole.
template <typename Out>
void append_escaped_utf8(Out& out, std::string_view text) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < size; ++i) {
    const ByteClass kind = kByteClasses[static_cast<unsigned char>(data[i])];
    if (kind == ByteClass::kCopy) continue;
    if (kind == ByteClass::kMaybeNonCharacter &&
        !(i + 2 < size && data[i + 1] == '\xBF' && (data[i + 2] == '\xBE' || data[i + 2] == '\xBF'))) {
      continue;
    }
    out.append(data + run, i - run);
    switch (kind) {
      case ByteClass::kEntity: out += entity(data[i]); break;
      case ByteClass::kForbidden: out += kReplacement; break;
      default:
        out += kReplacement;
        i += 2;
        break;  // U+FFFE, U+FFFF
    }
    run = i + 1;
  }
  out.append(data + run, size - run);
}

bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (unsigned char c : text) any |= c;
  return any < 0x80;
}

// xml_escape(text), appended.
template <typename Out>
void append_escaped(Out& out, std::string_view text) {
  if (is_ascii(text) || is_valid_utf8(text)) {
    append_escaped_utf8(out, text);
  } else {
    append_escaped_utf8(out, utf8_lossy(text));
  }
}

// The bytes drive_href keeps as they are: ASCII letters, digits, "-._~" and
// the "/" between segments.
constexpr std::array<bool, 256> kHrefKept = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 'A'; c <= 'Z'; ++c) t[c] = t[c + ('a' - 'A')] = true;
  for (unsigned c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-._~/")) t[c] = true;
  return t;
}();

// The percent-encoded path drive_href puts after "{prefix}/", appended. Its
// output is ASCII without "&<>\"'" or controls: xml_escape leaves it alone.
template <typename Out>
void append_href_path(Out& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char* const data = path.data();
  std::size_t run = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (kHrefKept[c]) continue;
    out.append(data + run, i - run);
    const char encoded[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
    out.append(encoded, 3);
    run = i + 1;
  }
  out.append(data + run, path.size() - run);
}

// xml_escape(drive_href(prefix, "")): the start of every href. drive_href
// only appends ASCII that escaping keeps, and ASCII never continues a UTF-8
// sequence, so escaping the prefix once is escaping each whole href.
std::string escaped_href_base(std::string_view prefix) {
  std::string base;
  append_escaped(base, strip_trailing_slashes(prefix));
  base += '/';
  return base;
}

// The template of one <D:response>, in its fixed pieces.
constexpr std::string_view kEntryOpen = "<D:response><D:href>";
constexpr std::string_view kEntryName = "</D:href><D:propstat><D:prop><D:displayname>";
constexpr std::string_view kEntryCollection =
    "</D:displayname><D:resourcetype><D:collection/></D:resourcetype><D:getcontentlength>";
constexpr std::string_view kEntryFile = "</D:displayname><D:resourcetype/><D:getcontentlength>";
constexpr std::string_view kEntryModified = "</D:getcontentlength><D:getlastmodified>";
constexpr std::string_view kEntryCreated = "</D:getlastmodified><D:creationdate>";
constexpr std::string_view kEntryCreatedEnd = "</D:creationdate>";
constexpr std::string_view kEtagOpen = "<D:getetag>\"";
constexpr std::string_view kEtagClose = "\"</D:getetag>";
constexpr std::string_view kEntryClose = "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";

// Room for an entry without its texts: the pieces, the longer resource type,
// the widest size, both dates and the etag element.
constexpr std::size_t kEntryFixedSize = kEntryOpen.size() + kEntryName.size() + kEntryCollection.size() + 20 +
                                        kEntryModified.size() + kHttpDateSize + kEntryCreated.size() +
                                        kCreationDateSize + kEntryCreatedEnd.size() + kEtagOpen.size() +
                                        kEtagClose.size() + kEntryClose.size();

// A guess at an entry's length: the href is at least the path, the name a
// part of it, and each grows with escapes; an exceeded guess only costs a
// reallocation.
std::size_t entry_size_estimate(std::string_view path, std::size_t etag_size, std::size_t href_base_size) {
  return kEntryFixedSize + href_base_size + 2 * path.size() + path.size() / 4 + etag_size;
}

// propfind_entry, appended, with the escaped "{prefix}/" given.
template <typename Out>
void append_entry(Out& out, const EntryProps& props, std::string_view href_base) {
  out += kEntryOpen;
  out += href_base;
  append_href_path(out, props.path);
  out += kEntryName;
  if (props.path.empty()) {
    out += std::string_view("drive");
  } else {
    const std::size_t slash = props.path.rfind('/');
    append_escaped(out, slash == std::string_view::npos ? props.path : props.path.substr(slash + 1));
  }
  out += props.is_folder ? kEntryCollection : kEntryFile;
  char digits[20];
  const char* const digits_end = std::to_chars(digits, digits + sizeof digits, props.size).ptr;
  out.append(digits, static_cast<std::size_t>(digits_end - digits));
  out += kEntryModified;
  if constexpr (std::is_same_v<Out, ByteCount>) {
    out.bytes += kHttpDateSize;  // every date is as long as the epoch's
  } else {
    append_http_date(out, props.modified);
  }
  out += kEntryCreated;
  if constexpr (std::is_same_v<Out, ByteCount>) {
    out.bytes += kCreationDateSize;
  } else {
    append_creation_date(out, props.created);
  }
  out += kEntryCreatedEnd;
  if (props.etag) {
    out += kEtagOpen;
    append_escaped(out, *props.etag);
    out += kEtagClose;
  }
  out += kEntryClose;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_escaped(out, text);
  return out;
}

EntryProps node_props(const api::DriveNode& node) {
  EntryProps p;
  p.path = node.path;
  p.is_folder = node.type == "folder";
  p.size = node.size && *node.size > 0 ? static_cast<std::uint64_t>(*node.size) : 0;
  if (node.etag) p.etag = *node.etag;
  if (node.updated_at) p.modified = *node.updated_at;
  if (node.created_at) p.created = *node.created_at;
  return p;
}

EntryProps node_props(const api::NodeView& node) {
  EntryProps p;
  p.path = node.path;
  p.is_folder = node.is_folder();
  p.size = node.size && *node.size > 0 ? static_cast<std::uint64_t>(*node.size) : 0;
  p.etag = node.etag;
  p.modified = node.updated_at;
  p.created = node.created_at;
  return p;
}

std::string propfind_entry(const EntryProps& props, std::string_view prefix) {
  const std::string href_base = escaped_href_base(prefix);
  std::string out;
  out.reserve(entry_size_estimate(props.path, props.etag ? props.etag->size() : 0, href_base.size()));
  append_entry(out, props, href_base);
  return out;
}

namespace {

// The parts of a folder's document in order: the head with the folder's own
// entry, one entry per child, then the extra entries with the closing tag.
// Part i of `parts` parts (children + 2) appended to `out`.
template <typename Out, typename Children>
void append_folder_part(Out& out, std::size_t i, std::string_view folder_path, const Children& children,
                        std::string_view href_base, std::string_view extra_entries) {
  if (i == 0) {
    out += kXmlHeader;
    out += kMultistatusOpen;
    append_entry(out, EntryProps{.path = folder_path, .is_folder = true}, href_base);
  } else if (i <= children.size()) {
    append_entry(out, node_props(children[i - 1]), href_base);
  } else {
    out += extra_entries;
    out += kMultistatusClose;
  }
}

// The folder's exact length is counted first: one allocation for the whole
// answer.
template <typename Children>
std::string render_folder(std::string_view folder_path, const Children& children, std::string_view prefix,
                          std::string_view extra_entries) {
  const std::string href_base = escaped_href_base(prefix);
  ByteCount count;
  for (std::size_t i = 0; i < children.size() + 2; ++i) {
    append_folder_part(count, i, folder_path, children, href_base, extra_entries);
  }
  std::string out;
  out.reserve(count.bytes);
  for (std::size_t i = 0; i < children.size() + 2; ++i) {
    append_folder_part(out, i, folder_path, children, href_base, extra_entries);
  }
  return out;
}

}  // namespace

std::string folder_multistatus(std::string_view folder_path, const std::vector<api::DriveNode>& children,
                               std::string_view prefix, std::string_view extra_entries) {
  return render_folder(folder_path, children, prefix, extra_entries);
}

std::string folder_listing_multistatus(std::string_view folder_path, const api::NodeListing& children,
                                       std::string_view prefix, std::string_view extra_entries) {
  return render_folder(folder_path, children, prefix, extra_entries);
}

FolderDocument::FolderDocument(std::string folder_path, api::NodeListing children, std::string_view prefix,
                               std::string extra_entries)
    : folder_path_(std::move(folder_path)),
      children_(std::move(children)),
      href_base_(escaped_href_base(prefix)),
      extra_entries_(std::move(extra_entries)) {
  ByteCount count;
  for (std::size_t i = 0; i < parts(); ++i) {
    append_folder_part(count, i, folder_path_, children_, href_base_, extra_entries_);
  }
  size_ = count.bytes;
}

bool FolderDocument::append_next(std::string& out, std::size_t at_least) {
  while (next_ < parts() && out.size() < at_least) {
    append_folder_part(out, next_++, folder_path_, children_, href_base_, extra_entries_);
  }
  return next_ < parts();
}

std::string resource_multistatus(std::string_view entry) {
  std::string out(kXmlHeader);
  out += kMultistatusOpen;
  out += entry;
  out += kMultistatusClose;
  return out;
}

std::string server_root_multistatus(std::string_view target) {
  std::string out(kXmlHeader);
  out += kMultistatusOpen;
  out += "<D:response><D:href>";
  out += xml_escape(cut_query(target));
  out +=
      "</D:href><D:propstat><D:prop><D:displayname>drive</D:displayname><D:resourcetype><D:collection/>"
      "</D:resourcetype><D:getcontentlength>0</D:getcontentlength><D:getlastmodified>";
  out += kEpochHttpDate;
  out += "</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  out += kMultistatusClose;
  return out;
}

std::string proppatch_multistatus(std::string_view path, std::string_view body, std::string_view prefix) {
  return proppatch_multistatus(path, scan_proppatch(body), prefix);
}

std::string proppatch_multistatus(std::string_view path, const ProppatchNames& names, std::string_view prefix) {
  std::size_t size = kXmlHeader.size() + names.declarations.size() + path.size() * 3 + prefix.size() + 256;
  for (const std::string& name : names.properties) size += name.size() + 3;
  std::string out;
  out.reserve(size);
  out += kXmlHeader;
  out += "<D:multistatus";
  if (names.declarations.find(" xmlns:D=") == std::string::npos) out += " xmlns:D=\"DAV:\"";
  out += names.declarations;
  out += "><D:response><D:href>";
  out += xml_escape(drive_href(prefix, path));
  out += "</D:href><D:propstat><D:prop>";
  for (const std::string& name : names.properties) {
    out += '<';
    out += name;
    out += "/>";
  }
  out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  out += kMultistatusClose;
  return out;
}

std::string lock_discovery_body(std::string_view lock_root_href, std::string_view token) {
  std::string out(kXmlHeader);
  out +=
      "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock><D:locktype><D:write/></D:locktype>"
      "<D:lockscope><D:exclusive/></D:lockscope><D:depth>infinity</D:depth><D:timeout>Second-3600"
      "</D:timeout><D:locktoken><D:href>";
  out += xml_escape(token);
  out += "</D:href></D:locktoken><D:lockroot><D:href>";
  out += xml_escape(lock_root_href);
  out += "</D:href></D:lockroot></D:activelock></D:lockdiscovery></D:prop>";
  return out;
}

}  // namespace drive_core::webdav
