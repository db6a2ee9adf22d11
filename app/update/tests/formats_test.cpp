// Semantic versions and the release manifest: pure reading and deciding.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update/manifest.hpp"
#include "update/version.hpp"

namespace corvane::update {
namespace {

using ::testing::HasSubstr;

// Parses a version that the test takes as valid. A bad literal throws with the parse error chain,
// so the test fails loudly instead of dereferencing an empty result.
Version v(std::string_view text) {
  auto parsed = parse_version(text);
  if (!parsed) throw std::runtime_error(parsed.error().chain());
  return *parsed;
}

TEST(Version, OrdersByPrecedence) {
  // Each version ranks strictly above the one before it (semver.org's own
  // example chain plus number widths that text order gets wrong).
  const char* ascending[] = {"0.9.99",        "1.0.0-alpha",
                             "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",    "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",         "1.0.9",
                             "1.0.10",        "1.0.21",
                             "1.0.22-rc.1",   "1.0.22",
                             "1.2.0",         "1.10.0",
                             "2.0.0",         "18446744073709551615.0.0"};
  // Compares each neighbouring pair in both directions, so a compare that is right in only one
  // direction still fails. For example, 1.0.9 must rank below 1.0.10, although text order puts
  // "1.0.10" first because '1' < '9'.
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    EXPECT_EQ(compare(v(ascending[i - 1]), v(ascending[i])), std::weak_ordering::less)
        << ascending[i - 1] << " < " << ascending[i];
    EXPECT_EQ(compare(v(ascending[i]), v(ascending[i - 1])), std::weak_ordering::greater)
        << ascending[i] << " > " << ascending[i - 1];
  }
  // Build metadata after + plays no part in precedence. Versions that differ only there compare
  // equivalent, with or without a pre-release.
  EXPECT_EQ(compare(v("1.0.21+build.5"), v("1.0.21")), std::weak_ordering::equivalent);
  EXPECT_EQ(compare(v("1.0.21-rc.1+a"), v("1.0.21-rc.1+b")), std::weak_ordering::equivalent);
}

TEST(Version, RefusesWhatIsNotASemanticVersion) {
  // Covers missing or extra parts, a prefix, outer blanks, leading zeros in numbers and numeric
  // pre-release ids, empty identifiers, an underscore, one past the largest 64-bit major, and a
  // second +.
  for (const char* text : {"", "1", "1.0", "1.0.21.4", "v1.0.22", " 1.0.22", "1.0.22 ", "01.0.0", "1.00.0", "1.0.-1",
                           "1.0.x", "1.0.0-", "1.0.0-rc..1", "1.0.0-01", "1.0.0+", "1.0.0+a..b", "1.0.0-r_c",
                           "18446744073709551616.0.0", "1.0.0-rc.1+build+2"}) {
    auto parsed = parse_version(text);
    EXPECT_FALSE(parsed) << '"' << text << '"';
    // EXPECT_FALSE does not stop the loop, so the message is read only when parsing really failed.
    if (!parsed) {
      EXPECT_THAT(parsed.error().message(), HasSubstr("invalid version")) << text;
    }
  }
}

// The platform key these tests read. Only this entry of the platforms map becomes the release.
constexpr std::string_view kPlatform = "linux-x86_64";
// The signature text of the linux entry below. The release must carry it unchanged.
constexpr std::string_view kSignature = "dW50cnVzdGVk";

TEST(Manifest, ReadsTheRunningPlatformsEntry) {
  // Unknown fields such as extra, and the entries of other platforms, are skipped. Only the
  // running platform's url and signature are taken.
  auto release = parse_manifest(R"({
      "version": "1.0.22", "notes": "Faster listings", "pub_date": "2026-12-01T10:00:00Z",
      "platforms": {
        "windows-x86_64": {"url": "https://example.test/setup.exe", "signature": "other"},
        "linux-x86_64": {"url": "https://example.test/linux.tar.gz", "signature": "dW50cnVzdGVk"}},
      "extra": [1, 2]})",
                                kPlatform);
  ASSERT_TRUE(release) << release.error().chain();
  EXPECT_EQ(release->version_text, "1.0.22");
  EXPECT_EQ(release->notes, "Faster listings");
  EXPECT_EQ(release->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(release->url, "https://example.test/linux.tar.gz");
  EXPECT_EQ(release->signature, kSignature);

  // notes given as null and pub_date left out both read as empty optionals.
  auto bare = parse_manifest(
      R"({"version":"1.0.22","notes":null,"platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})",
      kPlatform);
  ASSERT_TRUE(bare) << bare.error().chain();
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
}

TEST(Manifest, RefusesEveryOtherShapeWithAClearText) {
  const std::string entry = R"("linux-x86_64":{"url":"https://h/p.tar.gz","signature":"s"})";
  // Cases cover text that is not JSON, trailing data, wrong types, duplicate fields or platforms,
  // a bad version or date, a missing platform, non-https URLs, URLs with characters that could
  // split a request, and an empty signature.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "invalid release manifest: "},
      {"<html>Not found</html>", "invalid release manifest: "},
      {R"({"version":"1.0.22","platforms":{)" + entry + "}} trailing", "invalid release manifest: "},
      {R"(["1.0.22"])", "expected a release manifest object"},
      {R"({"platforms":{)" + entry + "}}", "missing field `version`"},
      {R"({"version":1022,"platforms":{)" + entry + "}}",
       "invalid type for field `version`: an integer, expected a string"},
      {R"({"version":"v1.0.22","platforms":{)" + entry + "}}", "invalid version \"v1.0.22\""},
      {R"({"version":"1.0.22","version":"1.0.23","platforms":{)" + entry + "}}", "duplicate field `version`"},
      {R"({"version":"1.0.22","notes":5,"platforms":{)" + entry + "}}", "expected a string"},
      {R"({"version":"1.0.22","pub_date":"yesterday","platforms":{)" + entry + "}}",
       "pub_date \"yesterday\" is not an RFC 3339 date-time"},
      {R"({"version":"1.0.22"})", "missing field `platforms`"},
      {R"({"version":"1.0.22","platforms":[]})", "expected a map of platforms"},
      {R"({"version":"1.0.22","platforms":{"windows-x86_64":{"url":"https://h/p","signature":"s"}}})",
       "no package for the platform \"linux-x86_64\""},
      {R"({"version":"1.0.22","platforms":{)" + entry + "," + entry + "}}", "duplicate platform `linux-x86_64`"},
      {R"({"version":"1.0.22","platforms":{"linux-x86_64":"https://h/p"}})", "expected a platform object"},
      {R"({"version":"1.0.22","platforms":{"linux-x86_64":{"signature":"s"}}})", "missing field `url`"},
      {R"({"version":"1.0.22","platforms":{"linux-x86_64":{"url":"https://h/p"}}})", "missing field `signature`"},
      {R"({"version":"1.0.22","platforms":{"linux-x86_64":{"url":"http://h/p","signature":"s"}}})",
       "the package URL \"http://h/p\" is not an https URL"},
      {R"({"version":"1.0.22","platforms":{"linux-x86_64":{"url":"https:///","signature":"s"}}})",
       "the package URL \"https:///\" is not an https URL"},
      {R"({"version":"1.0.22","platforms":{"linux-x86_64":{"url":"https:// evil","signature":"s"}}})",
       "the package URL holds blanks, control characters or backslashes"},
      {R"({"version":"1.0.22","platforms":{"linux-x86_64":{"url":"https://h/p\r\nX-Evil: 1","signature":"s"}}})",
       "the package URL holds blanks, control characters or backslashes"},
      {R"({"version":"1.0.22","platforms":{"linux-x86_64":{"url":"https://h/p\t","signature":"s"}}})",
       "the package URL holds blanks, control characters or backslashes"},
      {R"({"version":"1.0.22","platforms":{"linux-x86_64":{"url":"https://h:99999/p","signature":"s"}}})",
       "is not an https URL"},
      {R"({"version":"1.0.22","platforms":{"linux-x86_64":{"url":"https://[::1/p","signature":"s"}}})",
       "is not an https URL"},
      {R"({"version":"1.0.22","platforms":{"linux-x86_64":{"url":"https://h\\@evil/p","signature":"s"}}})",
       "the package URL holds blanks, control characters or backslashes"},
      {R"({"version":"1.0.22","platforms":{"linux-x86_64":{"url":"https:p","signature":"s"}}})", "is not an https URL"},
      {R"({"version":"1.0.22","platforms":{"linux-x86_64":{"url":"https://h/p","signature":""}}})",
       "the package signature is empty"},
  };
  for (const Case& c : cases) {
    auto release = parse_manifest(c.text, kPlatform);
    ASSERT_FALSE(release) << c.text;
    EXPECT_THAT(release.error().chain(), HasSubstr(c.message)) << c.text;
    // Every refusal, whatever its cause, must start with the same prefix, on top of holding its
    // own text.
    EXPECT_TRUE(release.error().chain().starts_with("invalid release manifest: ")) << release.error().chain();
  }
}

TEST(Manifest, ADeeplyNestedManifestIsReadWithoutRecursion) {
  // 100 000 nested arrays, deep enough to overflow the stack of a recursive reader.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string entry = R"("linux-x86_64":{"url":"https://h/p.tar.gz","signature":"s"})";
  for (const std::string& text : {
           R"({"version":"1.0.22","extra":)" + deep + R"(,"platforms":{)" + entry + "}}",
           R"({"version":"1.0.22","notes":)" + deep + R"(,"platforms":{)" + entry + "}}",
           R"({"version":"1.0.22","platforms":{"other":)" + deep + "," + entry + "}}",
           R"({"version":"1.0.22","platforms":{"linux-x86_64":)" + deep + "}}",
           R"({"version":"1.0.22","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s","x":)" + deep +
               "}}}",
           deep,
       }) {
    // Each text must return instead of crashing. Some are refused and others accepted; an accepted
    // one must have taken the right entry.
    auto release = parse_manifest(text, kPlatform);
    if (release) {
      EXPECT_THAT(release->url, ::testing::StartsWith("https://h/p"));
    }
  }
}

TEST(Manifest, OffersOnlyAStrictlyNewerRelease) {
  const Version running = v("1.0.21");
  struct Case {
    const char* manifest_version;
    bool offered;
  } cases[] = {{"1.0.22", true},          {"1.1.0", true},        {"2.0.0-rc.1", true}, {"1.0.21", false},
               {"1.0.21+rebuild", false}, {"1.0.21-rc.9", false}, {"1.0.20", false},    {"0.9.99", false}};
  for (const Case& c : cases) {
    // Only the two version fields are set, so the decision is tested apart from manifest parsing.
    Release release;
    release.version_text = c.manifest_version;
    release.version = v(c.manifest_version);
    EXPECT_EQ(offered_release(release, running).has_value(), c.offered) << c.manifest_version;
  }
}

TEST(Manifest, DateTimesFollowRfc3339) {
  // Accepted forms include lower-case t and z, a fraction of a second, numeric offsets, and a leap
  // second at 23:59:60.
  for (const char* good : {"2026-12-01T10:00:00Z", "2026-12-01t10:00:00z", "2026-12-01T10:00:00.123Z",
                           "2026-12-01T10:00:00+01:00", "2026-12-01T23:59:60-08:30"}) {
    EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
  }
  // Refused forms: a date alone, a space for T, month 13, hour 24, no zone, an empty fraction, an
  // offset without a colon, trailing text, a two-digit year, and days past the month's end,
  // including 29 February in the non-leap 2025.
  for (const char* bad :
       {"2026-12-01", "2026-12-01 10:00:00Z", "2026-13-01T10:00:00Z", "2026-12-01T24:00:00Z", "2026-12-01T10:00:00",
        "2026-12-01T10:00:00.Z", "2026-12-01T10:00:00+0100", "2026-12-01T10:00:00Zjunk", "26-12-01T10:00:00Z",
        "2026-02-30T10:00:00Z", "2026-04-31T10:00:00Z", "2025-02-29T10:00:00Z"}) {
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::update
