// Minisign signatures: keys made here with libsodium, and Debian's minisign
// as the peer in both directions.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "release_fixture.hpp"
#include "run_program.hpp"
#include "test_files.hpp"
#include "update/minisign.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using drive_core::testing::read_file;
using drive_core::testing::run_program;
using drive_core::testing::write_file;
using testing::base64;
using ::testing::HasSubstr;
using testing::TempFolder;
using testing::TestKey;

// About 300 KB. Byte 150 000 falls inside its run of x's and is flipped in one of the cases below.
const std::string kPackage = "package bytes\n" + std::string(300'000, 'x') + "end\n";

// Checks a signature file both over bytes in memory and over a file.
drive_core::Result<void> check(std::string_view package, std::string_view signature_file,
                               const std::string& key_setting) {
  DRIVE_TRY_DECLARE(auto key, parse_public_key_setting(key_setting));
  // Signature files are turned into base64, the manifest form, so parse_signature_base64 is
  // exercised on every check.
  DRIVE_TRY_DECLARE(auto signature, parse_signature_base64(base64(signature_file)));
  auto in_memory = verify_bytes(package, signature, key);

  TempFolder folder;
  write_file(folder.path() / "p", package);
  // verify_file reads through the descriptor with pread, so a plain read-only open is enough.
  const int fd = ::open((folder.path() / "p").c_str(), O_RDONLY | O_CLOEXEC);
  auto from_file = verify_file(fd, signature, key);
  ::close(fd);
  // Both ways must agree, error text included.
  EXPECT_EQ(in_memory.has_value(), from_file.has_value());
  // Error texts are compared only when both checks failed. The has_value comparison above already
  // catches any disagreement.
  if (!in_memory && !from_file) {
    EXPECT_EQ(in_memory.error().chain(), from_file.error().chain());
  }
  return from_file;
}

// Replaces line `index` (0-based) of a signature file.
std::string with_line(std::string_view file, std::size_t index, std::string_view line) {
  // Splits on \n only: text after the last \n is dropped, and index must name an existing line.
  std::vector<std::string> lines;
  std::string current;
  for (char c : file) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  lines[index] = std::string(line);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, AcceptsBothAlgorithmsFromTheRightKey) {
  const TestKey key = TestKey::generate();
  for (auto algorithm : {SignatureAlgorithm::Prehashed, SignatureAlgorithm::Legacy}) {
    EXPECT_TRUE(check(kPackage, testing::sign(key, kPackage, algorithm), key.setting()));
    // An empty package must verify under both algorithms too.
    EXPECT_TRUE(check("", testing::sign(key, "", algorithm), key.setting())) << "an empty file";
  }
  // Windows line ends in the signature file are read like plain ones.
  std::string crlf;
  // Every \n, including the last one, becomes \r\n.
  for (char c : testing::sign(key, kPackage)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(check(kPackage, crlf, key.setting()));
}

TEST(Minisign, RefusesEveryAlteration) {
  const TestKey key = TestKey::generate();
  // A fresh key given the first key's id passes the key-id check, so only the Ed25519 check can
  // refuse its signature.
  TestKey same_id_other_key = TestKey::generate();
  same_id_other_key.key_id = key.key_id;
  const TestKey other_key = TestKey::generate();
  const std::string good = testing::sign(key, kPackage);
  std::string flipped_package = kPackage;
  flipped_package[150'000] ^= 0x01;
  // One byte longer than the signed package, so the check must cover the whole input.
  std::string longer_package = kPackage + "\n";

  struct Case {
    std::string name;
    std::string package;
    std::string signature_file;
    std::string key_setting;
    std::string message;
  } cases[] = {
      {"one bit of the package", flipped_package, good, key.setting(), "the package does not match its signature"},
      {"a byte appended", longer_package, good, key.setting(), "the package does not match its signature"},
      {"another key id", kPackage, testing::sign(other_key, kPackage), key.setting(),
       "the package was signed with key " + key_id_text(other_key.key_id) + ", not with the update key " +
           key_id_text(key.key_id)},
      {"another key under the same id", kPackage, testing::sign(same_id_other_key, kPackage), key.setting(),
       "the package does not match its signature"},
      {"the trusted comment altered", kPackage,
       with_line(good, 2, "trusted comment: timestamp:1797255487\tfile:package.tar.gz\thashed\tversion:9.9.9"),
       key.setting(), "the signature's trusted comment does not match its global signature"},
      {"the global signature from another signing", kPackage, with_line(good, 3, base64(std::string(64, '\x01'))),
       key.setting(), "the signature's trusted comment does not match its global signature"},
  };
  // Each chain is compared in full, not as a substring, so the exact user-facing text is fixed.
  for (const Case& c : cases) {
    auto result = check(c.package, c.signature_file, c.key_setting);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().chain(), c.message) << c.name;
  }

  // The algorithm bytes say what the signature covers: a prehashed
  // signature read as a legacy one covers nothing it is shown.
  auto relabelled = parse_signature(good);
  ASSERT_TRUE(relabelled);
  relabelled->algorithm = SignatureAlgorithm::Legacy;
  auto public_key = parse_public_key_setting(key.setting());
  ASSERT_TRUE(public_key);
  EXPECT_FALSE(verify_bytes(kPackage, *relabelled, *public_key));
}

TEST(Minisign, RefusesUnreadableKeysAndSignatures) {
  const TestKey key = TestKey::generate();
  const std::string good = testing::sign(key, kPackage);
  // The key line alone, taken from the public-key file without its comment line, still ending in
  // \n.
  const std::string key_line = key.public_key_file().substr(key.public_key_file().find('\n') + 1);
  // A setting must decode to exactly a comment line and a key line. The last two cases hold a key
  // line too short for a key, and a 42-byte one whose algorithm bytes are not "Ed".
  for (const auto& [setting, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "invalid update public key: expected an untrusted comment line and a key line"},
           {"not base64!", "invalid update public key: the setting is not base64"},
           {base64(key_line), "invalid update public key: expected an untrusted comment line and a key line"},
           {base64("untrusted comment: k\nRWQ=\n"), "invalid update public key: the key line does not hold a key"},
           {base64("untrusted comment: k\n" + base64("Xd" + std::string(40, 'k')) + "\n"),
            "invalid update public key: the key is not an Ed25519 key"},
       }) {
    auto parsed = parse_public_key_setting(setting);
    ASSERT_FALSE(parsed) << setting;
    EXPECT_EQ(parsed.error().chain(), message) << setting;
  }
  // A key line without its trailing \n is still read.
  EXPECT_TRUE(parse_public_key_line(key_line.substr(0, key_line.size() - 1)));

  const std::string four_lines = "expected an untrusted comment, a signature, a trusted comment and a global signature";
  // Every refusal carries the "invalid package signature: " prefix. A missing last line, or a
  // first or third line without its expected prefix, counts as the wrong number of lines.
  for (const auto& [file, message] : std::vector<std::pair<std::string, std::string>>{
           {"", four_lines},
           {good.substr(0, good.rfind('\n', good.size() - 2) + 1), four_lines},
           {with_line(good, 0, "comment: x"), four_lines},
           {with_line(good, 2, "trusted: x"), four_lines},
           {with_line(good, 1, base64("ED12345678")), "the signature line does not hold a signature"},
           {with_line(good, 1, base64("EC" + std::string(72, 's'))), "unsupported signature algorithm"},
           {with_line(good, 3, "%%%"), "the global signature line does not hold a signature"},
       }) {
    auto parsed = parse_signature(file);
    ASSERT_FALSE(parsed) << file;
    EXPECT_EQ(parsed.error().chain(), "invalid package signature: " + message) << file;
  }
  // The base64 form fails before any line is read.
  EXPECT_EQ(parse_signature_base64("@@").error().chain(), "invalid package signature: not base64");
}

// Debian's minisign, with a key pair it made itself (no password).
class MinisignPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    pub = folder.path() / "release.pub";
    sec = folder.path() / "release.key";
    package = folder.path() / "package.tar.gz";
    write_file(package, kPackage);
    // -G makes the key pair and -W leaves the secret key without a password, so the signing runs
    // below need no input.
    auto made = minisign({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
  }

  drive_core::testing::ProgramResult minisign(std::vector<std::string> argv) {
    // Runs the minisign binary with its output captured in a file, which the assertions print when
    // they fail.
    return run_program({.argv = std::move(argv), .output_file = folder.path() / "out.txt"});
  }

  TempFolder folder;
  fs::path pub, sec, package;
};

TEST_F(MinisignPeer, ItsSignaturesVerifyHere) {
  // Its default is the prehashed "ED"; -l makes a legacy "Ed" one.
  for (const bool legacy : {false, true}) {
    const fs::path sig = folder.path() / (legacy ? "legacy.minisig" : "package.minisig");
    std::vector<std::string> argv = {"minisign",       "-S", "-s",         sec.string(), "-m",
                                     package.string(), "-x", sig.string(), "-t",         "release 1.0.22"};
    if (legacy) argv.push_back("-l");
    auto signed_ = minisign(argv);
    ASSERT_EQ(signed_.exit_code, 0) << signed_.output;
    // The public-key file minisign wrote, in base64, is the setting form that
    // parse_public_key_setting reads.
    const std::string setting = base64(read_file(pub));
    // The key file is the setting's 152 characters, or fewer: minisign
    // writes the key id in its comment without leading zeros.
    EXPECT_LE(setting.size(), 152u);
    EXPECT_GE(setting.size(), 140u);
    const std::string signature = read_file(sig);
    EXPECT_TRUE(check(kPackage, signature, setting)) << signature;
    // A longer package and a changed trusted comment must both be refused for a signature made by
    // minisign itself.
    EXPECT_FALSE(check(kPackage + "x", signature, setting));
    EXPECT_FALSE(check(kPackage, with_line(signature, 2, "trusted comment: release 1.0.99"), setting));
  }
}

TEST_F(MinisignPeer, OurSignaturesVerifyThere) {
  // A key made here, written as a public-key file that minisign -V can load.
  const TestKey key = TestKey::generate();
  const fs::path our_pub = folder.path() / "ours.pub";
  write_file(our_pub, key.public_key_file());
  for (auto algorithm : {SignatureAlgorithm::Prehashed, SignatureAlgorithm::Legacy}) {
    const fs::path sig = folder.path() / "ours.minisig";
    write_file(sig, testing::sign(key, kPackage, algorithm, "release 1.0.22"));
    auto verified = minisign({"minisign", "-V", "-p", our_pub.string(), "-m", package.string(), "-x", sig.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
    // minisign prints the trusted comment when verification succeeds, so finding it shows the
    // comment passed through as signed.
    EXPECT_THAT(verified.output, HasSubstr("release 1.0.22"));

    // A trusted comment changed after signing must make minisign refuse, because the global
    // signature no longer matches it.
    write_file(sig, with_line(testing::sign(key, kPackage, algorithm), 2, "trusted comment: altered"));
    auto refused = minisign({"minisign", "-V", "-p", our_pub.string(), "-m", package.string(), "-x", sig.string()});
    EXPECT_NE(refused.exit_code, 0) << refused.output;
  }
}

}  // namespace
}  // namespace corvane::update
