/*
 * Checks that the page's three files load from the program's compressed table exactly as written,
 * that they are served only at their exact stored paths, and that a damaged table is refused.
 * read_source reads the files from PAGE_SOURCE_DIR so the inflated bodies can be compared byte for
 * byte. deflate_text builds real zlib streams, which the corrupt-table test then damages in known
 * ways. Each test loads its own PageAssets, and respond_to_page_path is checked against find() on
 * that same instance.
 */
#include "page_assets.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvane {
namespace {

// Binary mode keeps line endings as stored. A missing file reads as an empty string, so the test
// fails at the body comparison and not here.
std::string read_source(const std::string& name) {
  std::ifstream in(std::string(PAGE_SOURCE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// compressBound gives zlib's worst-case output size. compress writes the real size back into
// `size`, and the buffer is cut to it. EXPECT rather than ASSERT records a zlib failure without
// returning from a helper that must return a value.
std::vector<unsigned char> deflate_text(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::vector<unsigned char> out(size);
  EXPECT_EQ(compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size()), Z_OK);
  out.resize(size);
  return out;
}

TEST(PageAssets, TheProgramsTableHoldsTheThreePageFilesAsWritten) {
  auto assets = PageAssets::load(embedded_page_files());
  ASSERT_TRUE(assets) << assets.error().chain();
  for (const char* name : {"index.html", "main.js", "styles.css"}) {
    const PageFile* file = assets->find(std::string("/") + name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->body, read_source(name)) << name;
  }
  // Exactly three entries: no file beyond index.html, main.js and styles.css is embedded.
  EXPECT_EQ(embedded_page_files().size(), 3u);
}

TEST(PageAssets, AnswersStoredPathsWithTypeAndPolicyAndEverythingElseWith404) {
  auto assets = PageAssets::load(embedded_page_files());
  ASSERT_TRUE(assets);
  struct Case {
    std::string path;
    int status;
    std::string_view type;
  };
  // Only exact stored paths match. There is no case folding, no removal of "..", "//" or a
  // trailing slash, no implied leading slash and no decoding of "%00". Neither "/" nor an unknown
  // file falls back to index.html.
  const Case cases[] = {
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/main.js", 200, "text/javascript; charset=utf-8"},
      {"/styles.css", 200, "text/css; charset=utf-8"},
      {"/", 404, ""},
      {"", 404, ""},
      {"index.html", 404, ""},
      {"/index.html/", 404, ""},
      {"/INDEX.HTML", 404, ""},
      {"/ui/index.html", 404, ""},
      {"/../ui/index.html", 404, ""},
      {"//index.html", 404, ""},
      {"/index.html%00", 404, ""},
      {"/favicon.ico", 404, ""},
      {"/page_files.cpp", 404, ""},
  };
  for (const auto& c : cases) {
    PageResponse r = respond_to_page_path(*assets, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.content_type, c.type) << c.path;
      // Every 200 carries this one policy. Scripts and styles come only from the page's own
      // origin, images may also be data: URLs, and connections go only to the ipc addresses.
      EXPECT_EQ(r.content_security_policy,
                "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                "connect-src ipc: http://ipc.localhost");
      EXPECT_EQ(r.body, assets->find(c.path)->body);
    } else {
      // A 404 sends the fixed body "not found" and no policy header.
      EXPECT_TRUE(r.content_security_policy.empty()) << c.path;
      EXPECT_EQ(r.body, "not found");
    }
  }
}

TEST(PageAssets, ACorruptTableIsRefusedNamingTheFile) {
  const std::string text = "<!doctype html><title>x</title>" + std::string(500, 'a');
  const std::vector<unsigned char> good = deflate_text(text);
  std::vector<unsigned char> flipped = good;
  // Damages one byte in the middle of the stream, so inflation or its checksum fails.
  flipped[flipped.size() / 2] ^= 0x5a;
  // Cuts off the stream's last six bytes, which include zlib's four-byte checksum at its end.
  std::vector<unsigned char> truncated(good.begin(), good.end() - 6);
  std::vector<unsigned char> trailing = good;
  // A complete stream followed by one extra byte; bytes after the end must not be ignored.
  trailing.push_back(0);
  const std::vector<unsigned char> not_zlib = {'h', 'e', 'l', 'l', 'o'};

  struct Case {
    const char* name;
    std::vector<EmbeddedFile> files;
  };
  // The fourth field is the recorded uncompressed length. "not compressed" records 5, the real
  // length of "hello", so only the format can fail it. The two "recorded" cases pair a valid
  // stream with a length one off on either side, and "stored twice" repeats a path.
  const Case cases[] = {
      {"flipped byte", {{"/index.html", flipped.data(), flipped.size(), text.size()}}},
      {"truncated", {{"/index.html", truncated.data(), truncated.size(), text.size()}}},
      {"trailing bytes", {{"/index.html", trailing.data(), trailing.size(), text.size()}}},
      {"not compressed", {{"/index.html", not_zlib.data(), not_zlib.size(), 5}}},
      {"longer than recorded", {{"/index.html", good.data(), good.size(), text.size() - 1}}},
      {"shorter than recorded", {{"/index.html", good.data(), good.size(), text.size() + 1}}},
      {"empty stream", {{"/index.html", good.data(), 0, text.size()}}},
      {"stored twice",
       {{"/index.html", good.data(), good.size(), text.size()},
        {"/index.html", good.data(), good.size(), text.size()}}},
  };
  for (const auto& c : cases) {
    auto assets = PageAssets::load(c.files);
    ASSERT_FALSE(assets) << c.name;
    // Each refusal's message names the file's path.
    EXPECT_NE(assets.error().message().find("/index.html"), std::string::npos) << c.name;
  }
  // The same stream with its true length loads and inflates back to the text. This shows that the
  // refusals above come from the damage and not from the stream itself.
  std::vector<EmbeddedFile> sound = {{"/index.html", good.data(), good.size(), text.size()}};
  auto assets = PageAssets::load(sound);
  ASSERT_TRUE(assets);
  EXPECT_EQ(assets->find("/index.html")->body, text);
}

}  // namespace
}  // namespace corvane
