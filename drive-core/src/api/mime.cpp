/*
 * Maps a file path to a content type by looking up its extension, lowercased, in a constant table
 * sorted by extension. Unknown or missing extensions give "application/octet-stream".
 */
#include "api/mime.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace drive_core::api {
namespace {

// Sorted by extension for binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 62> kTypes = {{
    {"7z", "application/x-7z-compressed"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dwg", "image/vnd.dwg"},
    {"dxf", "image/vnd.dxf"},
    {"eml", "message/rfc822"},
    {"eps", "application/postscript"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"msg", "application/vnd.ms-outlook"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tsv", "text/tab-separated-values"},
    {"txt", "text/plain"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wmv", "video/x-ms-wmv"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "application/x-yaml"},
    {"yml", "application/x-yaml"},
    {"zip", "application/zip"},
}};

}  // namespace

std::string_view guess_content_type(const std::filesystem::path& path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  // extension() keeps the leading dot: "report.PDF" gives ".PDF", "archive.tar.gz" gives ".gz",
  // and a dot file such as ".bashrc" gives an empty extension. So a size under 2 means there is
  // nothing after the dot.
  std::string ext = path.extension().string();
  if (ext.size() < 2) return kDefault;
  ext.erase(0, 1);
  // Only ASCII A to Z are lowered by adding 32; other bytes, including non-ASCII ones, pass
  // unchanged. So ".PDF" becomes "pdf" and matches "application/pdf".
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  // lower_bound needs kTypes sorted in ascending string_view order; an entry added out of order
  // can make neighbouring extensions unfindable.
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), std::string_view(ext),
                             [](const auto& entry, std::string_view key) { return entry.first < key; });
  // lower_bound returns the first entry not less than the key, so equality must be checked. For
  // example, "jp" lands on "jpe" and falls back to the default.
  if (it == kTypes.end() || it->first != ext) return kDefault;
  // The returned view points into the static table, so it outlives the call.
  return it->second;
}

}  // namespace drive_core::api
