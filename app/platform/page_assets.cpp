/*
 * Inflates the embedded table into owned page files, which are looked up by exact path with a
 * linear scan. A found path maps to a 200 answer that borrows the stored body and type; any other
 * path keeps the 404 defaults. A PageResponse's views point into the PageAssets, which must
 * outlive it.
 */
#include "page_assets.hpp"

#include <zlib.h>

#include <algorithm>

namespace corvane {

namespace {

using drive_core::Error;
using drive_core::Result;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

Result<std::string> inflate_exactly(const EmbeddedFile& file) {
  // The output is sized to the recorded plain size, so a single inflate call with Z_FINISH must
  // fill it exactly; any other result counts as corrupt.
  std::string out(file.plain_size, '\0');
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return drive_core::fail("inflate {}: out of memory", file.path);
  stream.next_in = const_cast<unsigned char*>(file.data);
  stream.avail_in = static_cast<uInt>(file.size);
  stream.next_out = reinterpret_cast<unsigned char*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&stream, Z_FINISH);
  // Whole means the stream ended, produced exactly plain_size bytes and consumed all input, so
  // bytes left after the stream's end also fail.
  const bool whole = rc == Z_STREAM_END && stream.total_out == file.plain_size && stream.avail_in == 0;
  const char* why = stream.msg;
  inflateEnd(&stream);
  if (!whole) {
    return drive_core::fail("embedded page file {} is corrupt ({})", file.path,
                            why ? why : (rc == Z_STREAM_END ? "wrong length" : "stream ends early"));
  }
  return out;
}

}  // namespace

Result<PageAssets> PageAssets::load(std::span<const EmbeddedFile> files) {
  PageAssets assets;
  for (const EmbeddedFile& file : files) {
    // Each path is checked against those already loaded, so a repeated path fails the whole load
    // instead of find quietly returning one copy.
    if (assets.find(file.path)) return drive_core::fail("embedded page file {} is stored twice", file.path);
    DRIVE_TRY_DECLARE(std::string body, inflate_exactly(file));
    assets.files_.push_back(PageFile{file.path, std::string(page_content_type(file.path)), std::move(body)});
  }
  return assets;
}

const PageFile* PageAssets::find(std::string_view path) const {
  auto it = std::find_if(files_.begin(), files_.end(), [&](const PageFile& f) { return f.path == path; });
  return it == files_.end() ? nullptr : &*it;
}

std::string_view page_content_type(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html; charset=utf-8";
  if (ends_with(path, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(path, ".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

PageResponse respond_to_page_path(const PageAssets& assets, std::string_view path) {
  const PageFile* file = assets.find(path);
  if (!file) return PageResponse{};
  return PageResponse{200, file->content_type, file->body, kPageContentSecurityPolicy};
}

}  // namespace corvane
