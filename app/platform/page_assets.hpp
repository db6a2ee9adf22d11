#pragma once
// The window's page files, stored zlib-compressed inside the program and
// served by path.
//
// The build compresses ui/index.html, ui/main.js and ui/styles.css into a
// generated table (embed_page_files). PageAssets::load inflates every entry
// once at start-up and checks it against its recorded size, so a corrupt
// table stops start-up instead of serving half a page. respond_to_page_path
// is the pure decision of what the page's scheme answers for a path.
// Plain values; load is the only work and runs on the calling thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace corvane {

// One compressed file as the generated table holds it.
struct EmbeddedFile {
  const char* path;  // "/index.html"
  const unsigned char* data;
  std::size_t size;
  std::size_t plain_size;
};

// The program's own table (generated at build time).
std::span<const EmbeddedFile> embedded_page_files();

// The content policy the page runs under, sent with every page file.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost";

struct PageFile {
  std::string path;
  std::string content_type;
  std::string body;
};

class PageAssets {
 public:
  // Inflates every file. Fails (naming the path) when a stream is corrupt,
  // ends early or its length differs from the recorded one, or when a path
  // appears twice.
  static drive_core::Result<PageAssets> load(std::span<const EmbeddedFile> files);

  // The file stored under exactly this path, or null.
  const PageFile* find(std::string_view path) const;

 private:
  std::vector<PageFile> files_;
};

// What the page's scheme answers for one request path.
struct PageResponse {
  int status = 404;
  std::string_view content_type = "text/plain; charset=utf-8";
  std::string_view body = "not found";
  // Sent with 200 answers only.
  std::string_view content_security_policy;
};

// 200 with the file, its type and the policy for a stored path; 404 for any
// other path (a query or fragment is not part of the path).
PageResponse respond_to_page_path(const PageAssets& assets, std::string_view path);

// The Content-Type of a page file from its name; an unknown extension is
// "application/octet-stream".
std::string_view page_content_type(std::string_view path);

}  // namespace corvane
