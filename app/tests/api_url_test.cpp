// The API URL check against a real WHATWG URL parser: Node's URL class
// decides the same table of inputs, and both must agree on the answer and
// on the normalised text.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "api_url.hpp"
#include "test_files.hpp"
#include "mount/process_runner.hpp"

namespace corvane {
namespace {

// The rules of the check, on top of Node's parser; prints one JSON answer
// per input: {"ok": text} or {"error": text}.
constexpr std::string_view kNodeCheck = R"JS(
const [official, inputs] = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const officialHost = new URL(official).hostname;
const answers = inputs.map((text) => {
  let url;
  try { url = new URL(text.trim()); } catch { return { error: 'Enter a valid API URL.' }; }
  const path = url.pathname.replace(/\/+$/, '');
  if (url.protocol !== 'https:' || url.hostname !== officialHost || path !== '/api/v1')
    return { error: 'This build only accepts the official Corvane API over HTTPS.' };
  const href = url.href;
  const beforeFragment = href.split('#')[0];
  if (href.includes('#') || beforeFragment.includes('?'))
    return { error: 'The API URL cannot contain a query string or fragment.' };
  return { ok: href.replace(/\/+$/, '') };
});
process.stdout.write(JSON.stringify(answers));
)JS";

// Writes the script and the inputs to a temporary folder, runs node on them and returns its parsed
// array of answers; on a failed run it records a test failure and returns an empty array, which
// then fails the size check in expect_same_as_node.
nlohmann::json node_answers(const std::string& official, const std::vector<std::string>& inputs) {
  // The folder name carries the process id so that test processes running at once do not share
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("url-check-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  drive_core::testing::write_file(dir / "check.js", kNodeCheck);
  // The file holds the pair [official, inputs], which the script unpacks with its first
  // destructuring line.
  drive_core::testing::write_file(dir / "inputs.json", nlohmann::json::array({official, inputs}).dump());
  drive_core::mount::SpawnProcessRunner runner({});
  auto ran = runner.run("node", {(dir / "check.js").string(), (dir / "inputs.json").string()});
  // Removed before the result is checked, so a failed run leaves no folder behind either.
  std::filesystem::remove_all(dir);
  // A node that cannot be started and one that exits non-zero both count as failures; the message
  // is node's standard error or the runner's own error.
  if (!ran || ran->exit_code != 0) {
    ADD_FAILURE() << "node failed: " << (ran ? ran->standard_error : ran.error().message());
    return nlohmann::json::array();
  }
  // Output that is not JSON makes parse throw, which gtest reports as a failure of the test.
  return nlohmann::json::parse(ran->standard_output);
}

// Shapes validate_api_url's result into the same one-key object the script prints, so the
// comparison checks both the outcome (ok or error) and the exact text.
nlohmann::json our_answer(const std::string& input, const std::string& official) {
  auto checked = validate_api_url(input, official);
  return checked ? nlohmann::json{{"ok", *checked}} : nlohmann::json{{"error", checked.error().message()}};
}

void expect_same_as_node(const std::string& official, const std::vector<std::string>& inputs) {
  const nlohmann::json expected = node_answers(official, inputs);
  // An ASSERT in a helper only returns from the helper, so on a count mismatch no input is
  // compared at all.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The input is printed as a JSON string so that whitespace, tabs, newlines and non-ASCII
    // characters show escaped in the failure message.
    EXPECT_EQ(our_answer(inputs[i], official), expected[i]) << "input: " << nlohmann::json(inputs[i]).dump();
  }
}

// The inputs cover trimming, trailing slashes, scheme and host case, other schemes, other paths
// and dot segments, percent-escapes, empty and filled queries and fragments, ports, user info,
// backslashes, embedded tabs and newlines, IPv6 and IPv4 forms and inputs that are not URLs.
TEST(ApiUrl, AgreesWithAWhatwgParser) {
  // The script strips trailing slashes from the path before comparing it and from href for the ok
  // text: a path of "/api/v1///" compares as "/api/v1" and passes. It looks for '?' and '#' in
  // href rather than in search and hash, because an empty query or fragment leaves those empty yet
  // keeps the character in href.
  expect_same_as_node("https://api.zellow.cloud/api/v1", {
                                                             "https://api.zellow.cloud/api/v1",
                                                             "  https://api.zellow.cloud/api/v1 \n",
                                                             "\u00a0https://api.zellow.cloud/api/v1\u3000",
                                                             "https://api.zellow.cloud/api/v1/",
                                                             "https://api.zellow.cloud/api/v1///",
                                                             "HTTPS://API.Zellow.CLOUD/api/v1",
                                                             "http://api.zellow.cloud/api/v1",
                                                             "wss://api.zellow.cloud/api/v1",
                                                             "ftp://api.zellow.cloud/api/v1",
                                                             "https://api.zellow.cloud/api/v2",
                                                             "https://api.zellow.cloud/API/v1",
                                                             "https://api.zellow.cloud/api/v1?",
                                                             "https://api.zellow.cloud/api/v1?x=1",
                                                             "https://api.zellow.cloud/api/v1#",
                                                             "https://api.zellow.cloud/api/v1#top",
                                                             "https://api.zellow.cloud/api/v1?#",
                                                             "https://api.zellow.cloud:8443/api/v1",
                                                             "https://api.zellow.cloud:443/api/v1",
                                                             "https://api.zellow.cloud:0443/api/v1",
                                                             "https://api.zellow.cloud:/api/v1",
                                                             "https://api.zellow.cloud:99999/api/v1",
                                                             "https://api.zellow.cloud:8a/api/v1",
                                                             "",
                                                             "   ",
                                                             "api.zellow.cloud/api/v1",
                                                             "1https://api.zellow.cloud/api/v1",
                                                             "https:api.zellow.cloud/api/v1",
                                                             "https:///api.zellow.cloud/api/v1",
                                                             "https:\\\\api.zellow.cloud\\api\\v1",
                                                             "https://api.zellow.cloud\\api\\v1\\",
                                                             "ht\ttps://api.zel\nlow.cloud/api/\rv1",
                                                             "https://api.zellow.cloud/api/./v1",
                                                             "https://api.zellow.cloud/api/x/../v1",
                                                             "https://api.zellow.cloud/api/%2e/v1",
                                                             "https://api.zellow.cloud/api/x/%2E%2e/v1",
                                                             "https://api.zellow.cloud/api/v1/..",
                                                             "https://api.zellow.cloud/api/v1/.",
                                                             "https://api.zellow.cloud/api//v1",
                                                             "https://api.zellow.cloud/api/%76%31",
                                                             "https://api.zellow.cloud/ api/v1",
                                                             "https://%61pi.zellow.cloud/api/v1",
                                                             "https://api.zellow.cloud./api/v1",
                                                             "https://user:pa ss@api.zellow.cloud/api/v1",
                                                             "https://user@api.zellow.cloud:8443/api/v1/",
                                                             "https://@api.zellow.cloud/api/v1",
                                                             "https://user@/api/v1",
                                                             "https://a b.zellow.cloud/api/v1",
                                                             "https://api.zellow.cloud%2f/api/v1",
                                                             "https://api.zellow.cloud%/api/v1",
                                                             "https://[::1]/api/v1",
                                                             "https://[::g]/api/v1",
                                                             "https://[::1/api/v1",
                                                             "https://1.2.3.4/api/v1",
                                                             "https://1.2.3.256/api/v1",
                                                             "https://0x7f.1/api/v1",
                                                             "https://999999999999/api/v1",
                                                             "https://1.2.3.4.5/api/v1",
                                                             "https://foo.09/api/v1",
                                                             "https://b\u00fccher.de/api/v1",
                                                             "mailto:someone@api.zellow.cloud",
                                                             "foo:bar",
                                                         });
}

// The script compares hostnames after parsing, and a WHATWG parser writes any IPv4 form, decimal,
// hex or shortened, as dotted decimal, so those inputs meet the same official host while another
// address or a name does not. The port is not compared, so an input without the official port is
// judged by scheme, host and path alone.
TEST(ApiUrl, ANumericOfficialHostIsMatchedInAnyWriting) {
  expect_same_as_node("https://127.0.0.1:8443/api/v1", {
                                                           "https://127.0.0.1:8443/api/v1",
                                                           "https://2130706433:8443/api/v1",
                                                           "https://0x7f.0.0.1/api/v1/",
                                                           "https://127.1/api/v1",
                                                           "https://127.0.0.2/api/v1",
                                                           "https://localhost:8443/api/v1",
                                                       });
}

}  // namespace
}  // namespace corvane
