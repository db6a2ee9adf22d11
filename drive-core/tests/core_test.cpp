// Error chains, text helpers, hashes, identifiers, paths and the file
// primitives (atomic replacement, owned files, whole-file reads), and the
// console's colour switch.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <gtest/gtest.h>

#include "crypto.hpp"
#include "error.hpp"
#include "file_size_limit.hpp"
#include "fs_util.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "plain_name.hpp"
#include "text.hpp"
#include "text_blocks.hpp"
#include "text_index.hpp"
#include "test_files.hpp"

namespace drive_core {
namespace {

namespace fs = std::filesystem;

// Each `context` wraps the error so far. `message()` is the outermost text, `chain()` joins all
// the texts with ": " from the outside in, and the kind of the innermost error still shows through
// both `has` and `kind()`.
TEST(Error, ChainKeepsOutermostFirstAndKindAnywhere) {
  Error e = Error::auth_expired().context("list folder").context("refresh");
  EXPECT_EQ(e.message(), "refresh");
  EXPECT_EQ(e.chain(), "refresh: list folder: session expired \u2014 sign in again");
  EXPECT_TRUE(e.has(ErrorKind::AuthExpired));
  EXPECT_FALSE(e.has(ErrorKind::NotFound));
  EXPECT_EQ(e.kind(), ErrorKind::AuthExpired);
  EXPECT_EQ(kind_name(e.kind()), "AuthExpired");

  Error plain("boom");
  EXPECT_EQ(plain.kind(), ErrorKind::Other);
  EXPECT_EQ(Error::not_found().message(), "drive path not found");
}

// The bytes of U+FFFD, which replaces each maximal ill-formed subpart. E2 82 is one cut-short
// prefix, so it becomes one replacement. C0 can never start a sequence, so C0 AF becomes two.
// After ED only 80–9F may follow, and after F4 only 80–8F, so every byte of those two cases is
// replaced on its own.
TEST(Text, Utf8LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                      // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xC0\xAF", r + r},                  // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},          // surrogate half
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // A text counts as valid exactly when the lossy conversion leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

// The index answers as a map from text to the first number given for it
// does, through growth, with texts that share their hash's low bits, and
// while the storage it numbers moves.
TEST(TextIndex, AnswersAsAMapOfFirstNumbersDoes) {
  std::vector<std::string> texts;  // grows, so its strings move
  // The index holds only numbers and reads texts back through this function, so it must see the
  // strings wherever they are now.
  const auto text_of = [&texts](std::uint32_t n) { return std::string_view(texts[n]); };
  TextIndex index;
  std::unordered_map<std::string, std::uint32_t> expected;
  EXPECT_EQ(index.find("absent", text_of), std::nullopt);
  // Short texts live inside their strings and move with them; repeats come
  // back with the number first given.
  std::vector<std::string> inputs = {"", "a", "b", "", "a"};
  // The texts repeat with a period of 3000, and every seventh also gets a suffix long enough to
  // move it out of the string's inline storage.
  for (int i = 0; i < 5000; ++i) inputs.push_back(std::to_string(i % 3000) + (i % 7 == 0 ? "/long enough to leave SSO" : ""));
  for (const std::string& text : inputs) {
    const auto number = static_cast<std::uint32_t>(texts.size());
    texts.push_back(text);
    // `insert` returns the number already held for a text it has, without replacing that number,
    // and nullopt for a new text.
    const std::optional<std::uint32_t> before = index.insert(text, number, text_of);
    auto [at, added] = expected.try_emplace(text, number);
    EXPECT_EQ(before, added ? std::nullopt : std::optional(at->second)) << text;
  }
  EXPECT_EQ(index.size(), expected.size());
  for (const auto& [text, number] : expected) EXPECT_EQ(index.find(text, text_of), number) << text;
  // Near misses: a text's prefix, a trailing space and a number beyond the range used.
  for (const char* absent : {"x", "3000", "0/long enough", "a "}) EXPECT_EQ(index.find(absent, text_of), std::nullopt);
  // Reserving keeps every answer.
  index.reserve(100'000);
  for (const auto& [text, number] : expected) EXPECT_EQ(index.find(text, text_of), number) << text;
}

// Every kept text reads back as it was given while many more are kept after
// it: texts that fill a block's end, that need a block of their own, and
// empty ones.
TEST(TextBlocks, KeptTextsStayWhereTheyWere) {
  // `keep` copies a text into the blocks and returns a view of the copy. That view must stay valid
  // while later texts are kept and after the blocks object is moved, as checked below.
  TextBlocks blocks;
  std::vector<std::string> given;
  std::vector<std::string_view> kept;
  for (int i = 0; i < 20'000; ++i) {
    std::string text = std::to_string(i);
    // Texts at 1, 5001, 10001 and 15001 are longer than a block and need a block of their own. The
    // clear on the next line then empties every seventh text.
    if (i % 5000 == 1) text.assign(TextBlocks::kBlockBytes + 3, static_cast<char>('a' + i % 26));
    if (i % 7 == 0) text.clear();
    kept.push_back(blocks.keep(text));
    given.push_back(std::move(text));
  }
  TextBlocks moved = std::move(blocks);
  for (std::size_t i = 0; i < given.size(); ++i) ASSERT_EQ(kept[i], given[i]) << i;
}

TEST(Text, CountsCharactersAndUtf16Units) {
  // `first_chars` counts code points and not bytes: two characters here are three bytes, and a
  // count past the end gives the whole text. In `utf16_length`, a character outside the BMP counts
  // as two units, a surrogate pair.
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("ab", 200), "ab");
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xC3\xA9\xE6\xA0\xAA"), 2u);  // é 株
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);      // outside the BMP
}

TEST(Text, AsciiCaseFoldingTouchesOnlyLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"THUMBS.DB", "thumbs.db", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},                 // 0x5B and 0x7B differ only in the case bit
      {"@", "`", false},                 // likewise 0x40 and 0x60
      {"\xC3\x89", "\xC3\xA9", false},   // É and é: not ASCII, not folded
  };
  // Each pair is tried both ways round, so the comparison must be symmetric.
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  // Only A–Z and a–z change. The bytes of É and é and the brackets stay as they were.
  EXPECT_EQ(to_ascii_lower("SLAB-\xC3\x89[7]"), "slab-\xC3\x89[7]");
  EXPECT_EQ(to_ascii_upper("slab-\xC3\xA9{7}"), "SLAB-\xC3\xA9{7}");
}

// The two name rules side by side: they differ only in ":".
TEST(PlainName, OneComponentAndTheClientRule) {
  struct Case {
    std::string name;
    bool plain;
    bool client;
  };
  // Both rules refuse the empty name, "." and "..", the two slashes and NUL. Only the client rule
  // lets ":" through.
  const Case cases[] = {
      {"company-7", true, true},       {"~$report.docx", true, true}, {".DS_Store", true, true},
      {"a.b", true, true},             {"...", true, true},           {"", false, false},
      {".", false, false},             {"..", false, false},          {"a/b", false, false},
      {"a\\b", false, false},          {std::string("a\0b", 3), false, false},
      {"c:x", false, true},            {"~$a:b.docx", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_plain_component(c.name), c.plain) << c.name;
    EXPECT_EQ(is_client_file_name(c.name), c.client) << c.name;
  }
}

// The argument is the NO_COLOR value, with null meaning unset. Unset or empty keeps colour, and
// any other value turns it off, even "0" or a single space.
TEST(Logging, OnlyANonEmptyNoColorTurnsColourOff) {
  const struct {
    const char* no_color;
    bool colour;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}, {" ", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(console_colour_wanted(c.no_color), c.colour) << (c.no_color ? c.no_color : "(unset)");
  }
}

// The known digests run twice on this thread and once on another. The empty text repeated after
// "abc" shows that no state carries over between digests.
TEST(Crypto, Sha256AndUuids) {
  // Digests in a row on one thread, and on another, carry nothing over.
  const auto known_digests = [] {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  };
  known_digests();
  std::thread(known_digests).join();
  EXPECT_EQ(sha256_hex("Jobs/a.pdf").size(), 64u);

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string h = uuid_v4_hyphenated();
    // The hyphenated form places a hyphen at 8, the version digit 4 at 14, and one of the variant
    // digits 8, 9, a or b at 19.
    ASSERT_EQ(h.size(), 36u);
    EXPECT_EQ(h[8], '-');
    EXPECT_EQ(h[14], '4');
    EXPECT_NE(std::string("89ab").find(h[19]), std::string::npos);
    // The simple form is 32 lowercase hex digits, and the 100 drawn in the loop must all differ.
    std::string s = uuid_v4_simple();
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(s).second);
  }
}

// With a home, the data folder lies at `.zellow` under it; with none, it is the relative
// `.zellow`.
TEST(Paths, DataFolderFollowsHome) {
  Paths p = Paths::under("/x");
  EXPECT_EQ(p.data_dir(), fs::path("/x/home/.zellow"));
  p.home.reset();
  EXPECT_EQ(p.data_dir(), fs::path(".zellow"));
}

// A fresh folder with a random name for each test, removed with everything in it after the test.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("core-test-" + uuid_v4_simple());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const std::filesystem::path& p) { return testing::read_file(p); }
  fs::path dir_;
};

using WriteFileReplacing = TempDir;

// Shorter content leaves none of the longer content's tail behind. The single entry left shows
// that no temporary file stayed.
TEST_F(WriteFileReplacing, ReplacesWholeContent) {
  fs::path file = dir_ / "state.json";
  ASSERT_TRUE(fs_util::write_file_replacing(file, "a much longer first content").has_value());
  ASSERT_TRUE(fs_util::write_file_replacing(file, "short").has_value());
  EXPECT_EQ(read(file), "short");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(WriteFileReplacing, FailedWriteLeavesOldFileAndNoTemporary) {
  fs::path file = dir_ / "state.json";
  ASSERT_TRUE(fs_util::write_file_replacing(file, "old").has_value());

  // A 4-byte file size limit makes the 10000-byte write fail as an I/O error. The old file must
  // survive it, with no temporary file left.
  auto result = testing::with_file_size_limit(
      4, [&] { return fs_util::write_file_replacing(file, std::string(10000, 'x')); });

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read(file), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(WriteFileReplacing, MissingFolderFails) {
  auto result = fs_util::write_file_replacing(dir_ / "absent" / "f", "x");
  ASSERT_FALSE(result.has_value());
  // A missing parent folder is reported with the system's error 2 in the message.
  EXPECT_NE(result.error().message().find("os error 2"), std::string::npos);
}

TEST(GroupDurability, OneSyncfsOnlyWhereTheFileSystemWritesEverythingForIt) {
  using Way = fs_util::GroupDurability;
  struct Case {
    std::uint64_t type;
    const char* name;
    Way way;
  };
  // Only the ext, XFS and Btrfs type numbers choose one file-system sync. Every other listed type,
  // and the unknown 0, sync each file.
  for (const Case& c : {Case{0xEF53, "ext2/3/4", Way::SyncFileSystem}, Case{0x58465342, "XFS", Way::SyncFileSystem},
                        Case{0x9123683E, "Btrfs", Way::SyncFileSystem}, Case{0x01021994, "tmpfs", Way::SyncEach},
                        Case{0x65735546, "FUSE", Way::SyncEach}, Case{0x6969, "NFS", Way::SyncEach},
                        Case{0xFF534D42, "CIFS", Way::SyncEach}, Case{0, "unknown", Way::SyncEach}}) {
    EXPECT_EQ(fs_util::group_durability_for(c.type), c.way) << c.name;
  }
  // A folder that cannot be looked up falls back to syncing each file.
  EXPECT_EQ(fs_util::group_durability("/no/such/folder"), Way::SyncEach);
}

using OwnedFileTest = TempDir;

// A move hands the file over and deletes nothing, leaving the source owning nothing.
// Move-assignment deletes the target's own file at once, and the last owner deletes its file when
// it goes. `release` gives up ownership and returns the path.
TEST_F(OwnedFileTest, TheLastOwnerDeletesTheFileOnceAndReleaseKeepsIt) {
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  {
    fs_util::OwnedFile first(a);
    fs_util::OwnedFile second(std::move(first));
    EXPECT_FALSE(first.owns());
    EXPECT_TRUE(fs::exists(a)) << "a move deletes nothing";
    fs_util::OwnedFile other(b);
    other = std::move(second);  // b's owner takes a: b goes now
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(a));
  }
  EXPECT_FALSE(fs::exists(a));

  std::ofstream(a) << "kept";
  {
    fs_util::OwnedFile owner(a);
    EXPECT_EQ(std::move(owner).release(), a);
  }
  EXPECT_EQ(read(a), "kept");
}

using ReadFile = TempDir;

TEST_F(ReadFile, ReadsEveryByteAndFailsOnFoldersAndMissingFiles) {
  std::string content(20000, '\0');
  // Every byte value appears here, NUL included, so a read that stops early or changes bytes fails
  // the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const fs::path file = dir_ / "state.json";
  std::ofstream(file, std::ios::binary) << content;
  EXPECT_EQ(fs_util::read_file(file).value_or("<failed>"), content);

  // A folder and a missing path must both fail as I/O errors.
  for (const fs::path& bad : {dir_, dir_ / "absent"}) {
    auto read_back = fs_util::read_file(bad);
    ASSERT_FALSE(read_back.has_value()) << bad;
    EXPECT_EQ(read_back.error().kind(), ErrorKind::Io) << bad;
  }
}

}  // namespace
}  // namespace drive_core
