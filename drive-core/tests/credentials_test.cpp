// The credential store against a real Secret Service: a private
// gnome-keyring-daemon on a private session bus (fixtures/with-keyring.sh).
// What the daemon holds is checked over D-Bus with dbus-send, independently
// of libsecret. Only the failure rules of delete and read use a fake backend,
// since the real daemon cannot be made to fail on demand.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "credentials.hpp"

namespace drive_core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Concatenates count copies of piece, and gives an empty string for a count of 0. It builds
// secrets of exact size: repeat("a", 1281) is 1281 bytes and also 1281 UTF-16 units.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Standard output of a dbus-send call on the session bus (literal replies).
std::string bus_call(const std::string& arguments) {
  // 2>&1 folds dbus-send's own error text into the returned output, so a failed call yields a
  // message in which object_paths finds no path. The reply timeout of 5000 ms bounds a daemon that
  // does not answer.
  std::string command =
      "dbus-send --session --print-reply=literal --reply-timeout=5000 "
      "--dest=org.freedesktop.secrets " +
      arguments + " 2>&1";
  // pclose as the deleter closes the pipe and waits for the child on every return path.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  // This text holds no object path, so callers that parse it get an empty list.
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[512];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  return out;
}

// Collects every collection or item object path in a literal reply, in the order they appear. A
// reply with none, such as an error message, yields an empty vector.
std::vector<std::string> object_paths(const std::string& reply) {
  // Built once. The character class stops the match at the whitespace or punctuation that follows
  // a path in the reply.
  static const std::regex kPath(R"(/org/freedesktop/secrets/collection/[A-Za-z0-9_/]+)");
  std::vector<std::string> paths;
  for (auto it = std::sregex_iterator(reply.begin(), reply.end(), kPath); it != std::sregex_iterator(); ++it) {
    paths.push_back(it->str());
  }
  return paths;
}

// The daemon's items of our schema for one entry name.
std::vector<std::string> stored_items(std::string_view entry) {
  // Searches by the schema attribute and user set to the entry name. The regex scans the whole
  // reply, so paths from both arrays that SearchItems returns (unlocked and locked) are collected.
  return object_paths(
      bus_call("/org/freedesktop/secrets org.freedesktop.Secret.Service.SearchItems "
               "dict:string:string:xdg:schema,com.zellow.drive,user," +
               std::string(entry)));
}

// ReadAlias answers "/" when no default alias exists; "/" does not match the path regex, so the
// result is then an empty string.
std::string default_collection() {
  auto paths =
      object_paths(bus_call("/org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default"));
  return paths.empty() ? std::string() : paths.front();
}

// Reads the Label property of one item; in the literal reply the label is the last word before the
// trailing blanks.
std::string item_label(const std::string& item) {
  std::string reply = bus_call(item +
                               " org.freedesktop.DBus.Properties.Get "
                               "string:org.freedesktop.Secret.Item string:Label");
  // "   variant       api_token.com.zellow.drive\n"
  std::size_t end = reply.find_last_not_of(" \n");
  // end is the last non-blank character and start the last space before it. For "   variant
  // abc\n" that gives "abc". A reply of only blanks has end == npos and comes back unchanged.
  std::size_t start = reply.find_last_of(" ", end);
  return end == std::string::npos ? reply : reply.substr(start + 1, end - start);
}

// Each test starts and ends with nothing stored under either entry.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests delete what is stored: never let them near a real keyring.
    ASSERT_NE(std::getenv("KEYRING_FIXTURE_DIR"), nullptr)
        << "run under fixtures/with-keyring.sh, which provides a private keyring";
    // Set only after the environment check passes. A failing ASSERT in SetUp returns early and
    // leaves the flag false, so TearDown then skips deleting.
    private_keyring_ = true;
    // SavingAgainReplacesTheOneItem relies on this collection to check where items land.
    ASSERT_FALSE(default_collection().empty()) << "no Secret Service with a default collection";
    // Removes what an earlier run or test left behind.
    ASSERT_TRUE(store_.delete_credentials().has_value());
  }
  // Runs after a failed SetUp too, hence the flag.
  void TearDown() override {
    // The result is ignored so that cleanup does not add a failure of its own.
    if (private_keyring_) (void)store_.delete_credentials();
  }

  bool private_keyring_ = false;

  // Kept as a member so tests can call the backend directly, as with remove below. Members are
  // initialised in declaration order, so it exists before store_ uses it.
  std::shared_ptr<CredentialBackend> backend_ = make_platform_credential_backend();
  CredentialStore store_{backend_};
};

// The streamed text is evaluated only when the assertion fails, that is when result holds a value,
// so result-> reaches a present string.
void expect_no_entry(const Result<std::string>& result) {
  ASSERT_FALSE(result.has_value()) << "unexpected value of " << result->size() << " bytes";
  EXPECT_EQ(result.error().kind(), ErrorKind::NoCredentials);
  EXPECT_EQ(result.error().chain(), "no stored credentials");
}

// Reading absent entries and deleting twice in a row both succeed. The backend's remove reports a
// missing entry as false (nothing removed), not as an error.
TEST_F(CredentialsTest, NothingStoredReadsNoEntryAndDeleteSucceeds) {
  expect_no_entry(store_.read_api_token());
  expect_no_entry(store_.read_company_id());
  EXPECT_TRUE(store_.delete_credentials().has_value());
  EXPECT_TRUE(store_.delete_credentials().has_value());
  auto removed = backend_->remove(kApiTokenEntry);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(*removed);
}

// The two entries are stored apart. After delete, the daemon itself, queried over D-Bus and not
// through the store, holds no item for either name.
TEST_F(CredentialsTest, RoundTripKeepsEntriesApartAndDeleteRemovesBoth) {
  ASSERT_TRUE(store_.save_api_token("tok-8f3a").has_value());
  ASSERT_TRUE(store_.save_company_id("company-42").has_value());
  EXPECT_EQ(store_.read_api_token().value_or("<none>"), "tok-8f3a");
  EXPECT_EQ(store_.read_company_id().value_or("<none>"), "company-42");

  ASSERT_TRUE(store_.delete_credentials().has_value());
  expect_no_entry(store_.read_api_token());
  expect_no_entry(store_.read_company_id());
  EXPECT_THAT(stored_items(kApiTokenEntry), ::testing::IsEmpty());
  EXPECT_THAT(stored_items(kCompanyIdEntry), ::testing::IsEmpty());
}

// Saving again replaces the secret of the one item; it never adds a second.
// The item lives in the default collection under "<entry>.com.zellow.drive".
TEST_F(CredentialsTest, SavingAgainReplacesTheOneItem) {
  // Pointers to const member functions let one loop body drive both entries.
  struct Entry {
    std::string_view name;
    Result<void> (CredentialStore::*save)(std::string_view) const;
    Result<std::string> (CredentialStore::*read)() const;
  };
  const Entry entries[] = {
      {kApiTokenEntry, &CredentialStore::save_api_token, &CredentialStore::read_api_token},
      {kCompanyIdEntry, &CredentialStore::save_company_id, &CredentialStore::read_company_id},
  };
  const std::string collection = default_collection();
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.name);
    ASSERT_TRUE((store_.*entry.save)("first value").has_value());
    ASSERT_TRUE((store_.*entry.save)("second value").has_value());
    EXPECT_EQ((store_.*entry.read)().value_or("<none>"), "second value");

    auto items = stored_items(entry.name);
    // Exactly one item after two saves shows that the second save replaced the first rather than
    // adding another.
    ASSERT_EQ(items.size(), 1u);
    // The item path is the default collection's path plus "/", so the item lives inside that
    // collection.
    EXPECT_THAT(items[0], StartsWith(collection + "/"));
    EXPECT_EQ(item_label(items[0]), std::string(entry.name) + ".com.zellow.drive");
  }
}

// Every case first stores a previous value: a stored case must replace it
// unchanged, a refused one must leave it in place and not quote the value.
TEST_F(CredentialsTest, SecretLimits) {
  const std::string non_bmp = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    const char* name;
    std::string value;
    bool stored;
  };
  // The limit counts UTF-16 units, not bytes. 1280 two-byte chars are 2560 bytes yet 1280 units,
  // so they are stored. 641 non-BMP chars are 1282 units and are refused. 1279 ASCII chars plus
  // one non-BMP char are 1281 units and are refused. The three malformed cases are refused
  // although they are short.
  const Case cases[] = {
      {"1280 ASCII units", repeat("a", 1280), true},
      {"1281 ASCII units", repeat("a", 1281), false},
      {"1280 two-byte BMP chars", repeat("\xC3\xA9", 1280), true},
      {"1280 three-byte BMP chars", repeat("\xE6\xA0\xAA", 1280), true},
      {"640 non-BMP chars, 1280 units", repeat(non_bmp, 640), true},
      {"641 non-BMP chars, 1282 units", repeat(non_bmp, 641), false},
      {"1279 units and one non-BMP char", repeat("b", 1279) + non_bmp, false},
      {"non-ASCII text", "Z\xC3\xBCrich-\xCE\xA9-\xE6\xA0\xAA\xE5\xBC\x8F\xE4\xBC\x9A\xE7\xA4\xBE-" + non_bmp, true},
      {"invalid UTF-8", "token-\xFF\xFE", false},
      {"lone surrogate", "token-\xED\xA0\x80", false},
      {"embedded NUL", std::string("tok\0en", 6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier value is stored first so that a refusal can be shown to leave it in place.
    ASSERT_TRUE(store_.save_api_token("previous value").has_value());
    auto saved = store_.save_api_token(c.value);
    if (c.stored) {
      ASSERT_TRUE(saved.has_value()) << saved.error().message();
      EXPECT_EQ(store_.read_api_token().value_or("<none>"), c.value);
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().kind(), ErrorKind::Credential);
      EXPECT_THAT(saved.error().message(), StartsWith("keyring error: "));
      // The refusal must not echo the secret; for the embedded-NUL case this checks for the whole
      // 6-byte string.
      EXPECT_THAT(saved.error().message(), Not(HasSubstr(c.value)));
      EXPECT_EQ(store_.read_api_token().value_or("<none>"), "previous value");
    }
  }
}

// One unit past kMaxSecretUtf16Units. The message must state the number 1280, the same boundary
// that SecretLimits probes.
TEST_F(CredentialsTest, OverLongRefusalNamesTheLimit) {
  auto saved = store_.save_company_id(repeat("x", kMaxSecretUtf16Units + 1));
  ASSERT_FALSE(saved.has_value());
  const Error& error = saved.error();
  EXPECT_EQ(error.kind(), ErrorKind::Credential);
  EXPECT_EQ(error.message(), "keyring error: secret is longer than the platform limit of 1280 UTF-16 code units");
  // Nothing was stored under this entry before, so the refusal must not create one.
  expect_no_entry(store_.read_company_id());
}

// The backend serialises its calls: one store shared by several threads.
TEST_F(CredentialsTest, SharedAcrossThreads) {
  // Four threads each save and read five times. Each thread counts its failures in its own element
  // of the vector, so no two threads write the same int.
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < 5; ++i) {
        if (!store_.save_api_token("token-" + std::to_string(t)).has_value()) ++failures[t];
        auto read = store_.read_api_token();
        // Another thread may have overwritten the token in between, so only the "token-" prefix is
        // checked.
        if (!read || !read->starts_with("token-")) ++failures[t];
      }
    });
  }
  // All threads are joined before failures is read.
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(failures, ::testing::Each(0));
  // Concurrent saves must still leave exactly one item in the daemon.
  EXPECT_EQ(stored_items(kApiTokenEntry).size(), 1u);
}

// A scripted backend for the failures the real daemon cannot be made to show.
class ScriptedBackend final : public CredentialBackend {
 public:
  // Every read fails. BackendFailuresOfReadAndWrite expects the store to report this as
  // NoCredentials.
  std::expected<std::optional<std::string>, std::string> read(std::string_view) override {
    return std::unexpected(std::string("daemon gone"));
  }
  std::expected<void, std::string> write(std::string_view, std::string_view) override {
    return std::unexpected(std::string("collection is locked"));
  }
  // Records every entry asked for, in call order, and answers from token_removal for the token
  // entry and from company_removal for any other.
  std::expected<bool, std::string> remove(std::string_view entry) override {
    removed.emplace_back(entry);
    return entry == kApiTokenEntry ? token_removal : company_removal;
  }

  std::expected<bool, std::string> token_removal = true;
  std::expected<bool, std::string> company_removal = true;
  std::vector<std::string> removed;
};

// Delete must attempt both entries even after the first fails. It reports the first failure,
// prefixed with "keyring error: ", as a Credential error.
TEST(CredentialStoreRules, DeleteReportsTheFirstFailureAndTriesBothEntries) {
  using Removal = std::expected<bool, std::string>;
  // Builds a Removal in its error state that holds the given text.
  const auto failed = [](const char* text) { return Removal(std::unexpect, text); };
  struct Case {
    const char* name;
    Removal token;
    Removal company;
    const char* expected_error;  // nullptr: success
  };
  // A removal result of false (nothing there) counts as success. "company fails" shows the second
  // entry's error when the first entry was merely absent. "both fail" reports only the token's
  // error.
  const Case cases[] = {
      {"both removed", true, true, nullptr},
      {"nothing stored", false, false, nullptr},
      {"token fails", failed("token: access denied"), true, "keyring error: token: access denied"},
      {"company fails", false, failed("company: access denied"), "keyring error: company: access denied"},
      {"both fail", failed("token: access denied"), failed("company: access denied"),
       "keyring error: token: access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<ScriptedBackend>();
    backend->token_removal = c.token;
    backend->company_removal = c.company;
    auto outcome = CredentialStore(backend).delete_credentials();

    // In every case both entries are tried, the token first, whatever the token's removal
    // returned.
    EXPECT_THAT(backend->removed, ::testing::ElementsAre("api_token", "company_id"));
    if (c.expected_error == nullptr) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind(), ErrorKind::Credential);
      EXPECT_EQ(outcome.error().chain(), c.expected_error);
    }
  }
}

// A failed read is reported as absence (NoCredentials), while a failed write surfaces as a
// Credential error carrying the backend's text after "keyring error: ".
TEST(CredentialStoreRules, BackendFailuresOfReadAndWrite) {
  CredentialStore store(std::make_shared<ScriptedBackend>());
  expect_no_entry(store.read_api_token());
  expect_no_entry(store.read_company_id());
  auto saved = store.save_api_token("tok");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), ErrorKind::Credential);
  EXPECT_EQ(saved.error().message(), "keyring error: collection is locked");
}

}  // namespace
}  // namespace drive_core
