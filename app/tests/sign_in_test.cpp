// Signing in by password and by device pairing: the reply rules as tables,
// then whole sign-ins against the fake cloud service over HTTPS and the
// real Secret Service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/replies.hpp"
#include "log.hpp"
#include "setup.hpp"
#include "shell_fixture.hpp"
#include "sign_in.hpp"
#include "cache/store.hpp"
#include "sync/engine.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The refusal given when neither the page nor the login reply names a company.
const std::string kNoCompany =
    "no company linked to this account \u2014 use the main app to join or create a company first";

// The cases are in rule order. A body that is not JSON reports the status when the status is an
// error, or quotes the body when the status is 200. Trailing text after the JSON, a missing
// "success" and a duplicated key are all refused. A body with success false gives its message, or
// "login failed" when it has none. A success envelope is accepted even with status 500 and an
// empty token, and surrounding whitespace is allowed.
TEST(LoginReply, TheFirstMatchingRuleDecides) {
  const std::string html = "<html><body>Bad gateway</body></html>";
  struct Case {
    int status;
    std::string body;
    // The one exception is the case with an empty "message", which must be refused with an empty
    // error; the check below tells the two apart by the body.
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {502, html, "login failed (502 Bad Gateway): " + html},
      {599, "oops", "login failed (599 <unknown status code>): oops"},
      {200, "not json", "unexpected login response: not json"},
      {200, R"({"success":true,"data":{"token":"t"}} x)",
       R"(unexpected login response: {"success":true,"data":{"token":"t"}} x)"},
      {200, R"({"data":{"token":"t"}})", R"(unexpected login response: {"data":{"token":"t"}})"},
      {200, R"({"success":true,"success":true,"data":{"token":"t"}})",
       R"(unexpected login response: {"success":true,"success":true,"data":{"token":"t"}})"},
      {401, R"({"success":false,"message":"Wrong password"})", "Wrong password"},
      {200, R"({"success":false})", "login failed"},
      {200, R"({"success":false,"message":""})", ""},
      {200, R"({"success":true,"data":null})", "missing login data"},
      {200, R"({"success":true})", "missing login data"},
      {200, R"({"success":true,"data":{"token":5}})", "missing token"},
      {200, R"({"success":true,"data":[]})", "missing token"},
      {500, R"({"success":true,"data":{"token":""}})", ""},
      {200, " \r\n\t{\"success\":true,\"data\":{\"token\":\"t\"}}\n ", ""},
  };
  for (const Case& c : cases) {
    auto decided = decide_login_reply(c.status, c.body);
    // An empty expected error means acceptance unless the body carries an empty message. In that
    // case it must fail with exactly "".
    if (c.error.empty() && c.body.find("message\":\"\"") == std::string::npos) {
      EXPECT_TRUE(decided.has_value()) << c.body << ": " << decided.error().message();
    } else {
      // ASSERT so that error() is never read from an accepted reply.
      ASSERT_FALSE(decided.has_value()) << c.body;
      EXPECT_EQ(decided.error().message(), c.error) << c.body;
    }
  }
}

// Only string fields count. Missing or non-string email and name give "" and "Your company". A
// non-string company id falls back to a string current_company_id, and anything else gives
// kNoCompany. Empty strings are kept as they are, an empty id included.
TEST(LoginReply, IdentityAndCompanyComeOnlyFromStrings) {
  struct Case {
    std::string data;
    // The "!" marker stands for "expect the no-company error" rather than an id.
    std::string email, company_name, company_id;  // company_id "!" : no company
  };
  const std::vector<Case> cases = {
      {R"({"token":"t"})", "", "Your company", "!"},
      {R"({"token":"t","user":{"email":"a@b.c","company":{"id":"c9","name":"Stone Co"}}})", "a@b.c", "Stone Co", "c9"},
      {R"({"token":"t","user":{"email":7,"company":{"id":9,"name":null},"current_company_id":"c2"}})", "",
       "Your company", "c2"},
      {R"({"token":"t","user":{"email":"","company":{"id":"","name":""}}})", "", "", ""},
      {R"({"token":"t","user":{"current_company_id":3}})", "", "Your company", "!"},
  };
  for (const Case& c : cases) {
    const auto data = nlohmann::json::parse(c.data);
    auto [email, company_name] = login_identity(data);
    EXPECT_EQ(email, c.email) << c.data;
    EXPECT_EQ(company_name, c.company_name) << c.data;
    // The company id is read by a separate function from the one that reads email and name, and
    // this test checks both on the same data.
    auto company = drive_core::api::login_company_id(data);
    if (c.company_id == "!") {
      EXPECT_EQ(company.error().message(), kNoCompany);
    } else {
      EXPECT_EQ(company.value(), c.company_id);
    }
  }
}

// verification_uri_complete wins over verification_uri unless it is empty. A missing field becomes
// "". The interval is kept when it is a non-negative integer, 0 included. A fraction, negative
// number or string, or data that is not an object, falls back to 5.
TEST(PairingReplies, StartTakesWhatItCanAndDefaultsTheRest) {
  struct Case {
    std::string body;
    std::optional<PairingStart> start;
    std::string error;
  };
  // A 500-character body that is not JSON. Its error quotes only the first 200 characters.
  const std::string long_text(500, 'x');
  const std::vector<Case> cases = {
      {R"({"success":true,"data":{"user_code":"AB-12","verification_uri":"https://v/",)"
       R"("verification_uri_complete":"https://v/?c=AB-12","device_code":"dc","interval":3}})",
       PairingStart{"AB-12", "https://v/?c=AB-12", "dc", 3}, ""},
      {R"({"success":true,"data":{"verification_uri":"https://v/","verification_uri_complete":"","interval":0}})",
       PairingStart{"", "https://v/", "", 0}, ""},
      {R"({"success":true,"data":{"interval":2.5}})", PairingStart{"", "", "", 5}, ""},
      {R"({"success":true,"data":{"interval":-3}})", PairingStart{"", "", "", 5}, ""},
      {R"({"success":true,"data":{"interval":"4"}})", PairingStart{"", "", "", 5}, ""},
      {R"({"success":true,"data":"text"})", PairingStart{"", "", "", 5}, ""},
      {R"({"success":true,"data":[1,2]})", PairingStart{"", "", "", 5}, ""},
      {long_text, std::nullopt, "invalid pairing response: " + long_text.substr(0, 200)},
      {R"({"success":false})", std::nullopt, "could not start pairing"},
      {R"({"success":false,"message":"Too many devices"})", std::nullopt, "Too many devices"},
      {R"({"success":true,"data":null})", std::nullopt, "missing pairing data"},
  };
  for (const Case& c : cases) {
    auto decided = decide_pair_start_reply(c.body);
    if (c.start) {
      ASSERT_TRUE(decided.has_value()) << c.body << ": " << decided.error().message();
      EXPECT_EQ(*decided, *c.start) << c.body;
    } else {
      EXPECT_EQ(decided.error().message(), c.error) << c.body;
    }
  }
  // The page's form has just four keys. verification_uri carries the URI that was chosen, which
  // may be the complete one.
  EXPECT_EQ(PairingStart({"A", "u", "d", 7}).to_json().dump(),
            R"({"user_code":"A","verification_uri":"u","device_code":"d","interval":7})");
}

// Only the exact lowercase status "approved" ends polling. Every other status, an empty object, or
// data that is not an object stays pending. An approval also needs a string token and a string
// company_id, though an empty one is allowed. success false without a message reads as an expired
// code.
TEST(PairingReplies, PollIsPendingUntilExactlyApproved) {
  struct Case {
    std::string body;
    std::string outcome;  // "pending", "approved" or the error
  };
  // The 300-character body is quoted only up to 200 characters.
  const std::string long_text(300, 'y');
  const std::vector<Case> cases = {
      {R"({"success":true,"data":{}})", "pending"},
      {R"({"success":true,"data":{"status":"Approved","token":"t","company_id":"c"}})", "pending"},
      {R"({"success":true,"data":{"status":"pending"}})", "pending"},
      {R"({"success":true,"data":"approved"})", "pending"},
      {R"({"success":true,"data":{"status":"approved","company_id":"c"}})", "approved pairing missing token"},
      {R"({"success":true,"data":{"status":"approved","token":"t","company_id":4}})",
       "approved pairing missing company_id"},
      {R"({"success":true,"data":{"status":"approved","token":"t","company_id":""}})", "approved"},
      {R"({"success":false})", "pairing code expired \u2014 start again"},
      {R"({"success":false,"message":"Denied"})", "Denied"},
      {R"({"success":true})", "missing poll data"},
      {long_text, "invalid poll response: " + long_text.substr(0, 200)},
  };
  for (const Case& c : cases) {
    auto decided = decide_pair_poll_reply(c.body);
    // Turns the result into one comparable string: the error message, "pending" for monostate,
    // otherwise "approved".
    std::string outcome = !decided                                           ? decided.error().message()
                          : std::holds_alternative<std::monostate>(*decided) ? "pending"
                                                                             : "approved";
    EXPECT_EQ(outcome, c.outcome) << c.body;
  }
}

class SignIn : public ShellTest {
 protected:
  // Each test starts from a set-up App with no stored credentials, so it is signed out. Clearing
  // the platform here means only events raised by the test are counted.
  void SetUp() override {
    ShellTest::SetUp();
    make_app();
    ASSERT_TRUE(setup_app(app_).has_value());
    platform_->clear();
  }
  // Every later login request gets this data wrapped in the fake service's success envelope, with
  // the given HTTP status.
  void answer_login(std::string data_json, int status = 200) {
    cloud_.on("POST", "/auth/login",
              Reply{.status = status, .body = FakeCloud::envelope(nlohmann::json::parse(data_json))});
  }
  nlohmann::json login_args(std::string company_id = "") {
    // Padded values on purpose. The API URL loses its trailing slashes and the email is trimmed,
    // but the password is sent exactly as typed.
    nlohmann::json args = {{"apiUrl", official_url() + "//"}, {"email", "  ana@shop.example "}, {"password", " pw "}};
    if (!company_id.empty()) args["companyId"] = company_id;
    return args;
  }
};

// One successful password login. The answer is null, and exactly one request is sent to the
// service. The token and company go to the keyring, a session opens with its sync loop started
// once, and the account is held both in memory and in the file. A single status event is
// published.
TEST_F(SignIn, PasswordSignInStoresOpensSavesAndPublishes) {
  answer_login(R"({"token":"tok-NEW-1","user":{"email":"ana@shop.example","company":{"id":"c1","name":"Stone Co"}}})");
  ASSERT_EQ(invoke("login", login_args()), PageAnswer(nullptr));

  auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/auth/login");
  EXPECT_EQ(requests[0].body, R"({"email":"ana@shop.example","password":" pw "})");
  // The login request identifies the client but carries no Authorization header, since no token
  // exists yet.
  EXPECT_EQ(requests[0].header("X-Client"), "companion-drive");
  EXPECT_EQ(requests[0].header("User-Agent"), "Corvane-Drive/1.0");
  EXPECT_FALSE(requests[0].has_header("Authorization"));

  EXPECT_EQ(env_.credentials->read_api_token().value(), "tok-NEW-1");
  EXPECT_EQ(env_.credentials->read_company_id().value(), "c1");
  EXPECT_TRUE(app_->state().logged_in.get());
  EXPECT_NE(app_->state().session_copy(), nullptr);
  EXPECT_EQ(sync_loops_started_.load(), 1);
  // The in-memory settings and the saved file must both hold the new account.
  for (const drive_core::AppConfig& c : {settings(), saved_settings()}) {
    EXPECT_EQ(c.api_base_url, official_url());
    EXPECT_EQ(c.company_id, "c1");
    EXPECT_EQ(c.user_email, "ana@shop.example");
    EXPECT_EQ(c.company_name, "Stone Co");
  }
  auto events = platform_->status_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], HasSubstr(R"("logged_in":true,"mounted":false)"));
  EXPECT_TRUE(runner_->calls().empty());  // auto_mount off: no mount
}

TEST_F(SignIn, ACompanyIdGivenByThePageWins) {
  answer_login(R"({"token":"t"})");
  // A company id of only spaces counts as none. With no company in the reply, the sign-in is
  // refused.
  ASSERT_EQ(invoke("login", login_args("   ")), PageAnswer(std::unexpected(kNoCompany)));
  // The padded id is trimmed to "c7". The reply names no company and no email, so the defaults
  // "Your company" and "" are saved.
  ASSERT_EQ(invoke("login", login_args("  c7 ")), PageAnswer(nullptr));
  EXPECT_EQ(env_.credentials->read_company_id().value(), "c7");
  EXPECT_EQ(saved_settings().company_name, "Your company");
  EXPECT_EQ(saved_settings().user_email, "");
}

// Every case fails before anything is stored. The causes are a non-HTTPS API, an empty URL, a
// refused password, a company id that is not a folder name (given by the page or by
// current_company_id), a token the keyring rejects, and a 2 MiB reply body (2 << 20 bytes).
// Afterwards no credential, setting, folder or status event may have changed.
TEST_F(SignIn, RefusalsBeforeTheCredentialStoreChangeNothing) {
  const auto before = saved_settings();
  struct Case {
    std::string api_url;
    std::optional<Reply> reply;
    std::string company_id;
    std::string error;
  };
  const std::string too_long_token(1300, 'k');
  const std::vector<Case> cases = {
      {"http://127.0.0.1/api/v1", std::nullopt, "", "This build only accepts the official Corvane API over HTTPS."},
      {"", std::nullopt, "", "Enter a valid API URL."},
      {official_url(), Reply{.status = 401, .body = FakeCloud::failure("Wrong password")}, "", "Wrong password"},
      {official_url(), Reply{.status = 200, .body = FakeCloud::envelope({{"token", "t"}})}, "../c1",
       "company id is not a valid folder name"},
      {official_url(),
       Reply{.status = 200, .body = FakeCloud::envelope({{"token", "t"}, {"user", {{"current_company_id", "a/b"}}}})},
       "", "company id is not a valid folder name"},
      {official_url(), Reply{.status = 200, .body = FakeCloud::envelope({{"token", too_long_token}})}, "c1",
       "keyring error: secret is longer than the platform limit"},
      {official_url(), Reply{.status = 200, .body = std::string(2 << 20, ' ')}, "", "read login response"},
  };
  for (const Case& c : cases) {
    // A case without a reply keeps the previous route. The first two cases are refused before any
    // request is made.
    if (c.reply) cloud_.on("POST", "/auth/login", *c.reply);
    nlohmann::json args = login_args(c.company_id);
    args["apiUrl"] = c.api_url;
    auto answer = invoke("login", args);
    ASSERT_FALSE(answer.has_value()) << c.error;
    // Only the first 30 characters are compared, because some errors carry added detail.
    EXPECT_THAT(answer.error(), ::testing::StartsWith(c.error.substr(0, 30)));
  }
  EXPECT_FALSE(env_.credentials->read_api_token().has_value());
  EXPECT_FALSE(env_.credentials->read_company_id().has_value());
  EXPECT_EQ(saved_settings(), before);
  EXPECT_FALSE(app_->state().logged_in.get());
  // Either no data folders exist at all, or at least none was created for "c1".
  EXPECT_TRUE(std::filesystem::is_empty(env_.paths.data_dir()) ||
              !std::filesystem::exists(env_.paths.data_dir() / "c1"));
  EXPECT_TRUE(platform_->status_events().empty());
}

// The token is saved before the company id. When the keyring refuses a 1300-character id, the new
// token stays stored but no company is set, and the user is not signed in.
TEST_F(SignIn, ARefusedCompanyIdKeepsTheNewTokenOnly) {
  cloud_.on("POST", "/auth/login", Reply{.body = FakeCloud::envelope({{"token", "tok-2"}})});
  auto answer = invoke("login", login_args(std::string(1300, 'c')));
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error(), ::testing::StartsWith("keyring error: "));
  EXPECT_EQ(env_.credentials->read_api_token().value(), "tok-2");
  EXPECT_FALSE(env_.credentials->read_company_id().has_value());
  EXPECT_FALSE(app_->state().logged_in.get());
}

TEST_F(SignIn, ASecondSignInStopsThePreviousSession) {
  answer_login(R"({"token":"t1","user":{"company":{"id":"c1"}}})");
  ASSERT_EQ(invoke("login", login_args()), PageAnswer(nullptr));
  EngineRef first = app_->state().session_copy();
  ASSERT_EQ(invoke("login", login_args()), PageAnswer(nullptr));
  // The first session's engine was stopped, so its loop ends without a pass. The new session is a
  // different engine and runs one.
  EXPECT_TRUE(sync_loop_ends_before_a_pass(*first));
  EXPECT_NE(app_->state().session_copy(), first);
  EXPECT_FALSE(sync_loop_ends_before_a_pass(*app_->state().session_copy()));
}

TEST_F(SignIn, AFailedSaveLeavesTheUserSignedInUnpublished) {
  answer_login(R"({"token":"t1","user":{"company":{"id":"c1"}}})");
  std::filesystem::remove(drive_core::config_path(env_.paths));
  // Turning the settings file into a folder makes every save fail.
  std::filesystem::create_directory(drive_core::config_path(env_.paths));  // "config.json" is a folder
  auto answer = invoke("login", login_args());
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error(), ::testing::StartsWith("write config "));
  // The sign-in already happened in memory when the save failed. The user stays signed in with the
  // company set, but nothing is published.
  EXPECT_TRUE(app_->state().logged_in.get());
  EXPECT_EQ(settings().company_id, "c1");
  EXPECT_TRUE(platform_->status_events().empty());
  EXPECT_EQ((*invoke("get_state"))["logged_in"], true);
}

// The login succeeds, but the automatic mount fails. The mount error becomes the answer and is
// also shown as the single notification, while get_state still reports signed in and not mounted.
TEST_F(SignIn, WithAutoMountAFailedMountIsTheAnswerButTheUserStaysSignedIn) {
  app_->state().config.with([](drive_core::AppConfig& c) { c.auto_mount = true; });
  // Makes the runner's map attempts fail, 100 of them, so every mount try in this test fails.
  runner_->map_failures = 100;
  answer_login(R"({"token":"t1","user":{"company":{"id":"c1"}}})");
  auto answer = invoke("login", login_args());
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(platform_->notifications(), ElementsAre("Could not mount drive: " + answer.error()));
  auto state = *invoke("get_state");
  EXPECT_EQ(state["logged_in"], true);
  EXPECT_EQ(state["mounted"], false);
}

TEST_F(SignIn, PairingStartsPollsAndSignsIn) {
  // The start reply comes with status 500 but a success envelope, and it is still accepted. It has
  // no interval, so the answer shows the default of 5.
  cloud_.on(
      "POST", "/companion/pair/start",
      Reply{.status = 500,
            .body = FakeCloud::envelope(
                {{"user_code", "QX-7"}, {"verification_uri", "https://v.example/"}, {"device_code", "dev-SECRET-9"}})});
  auto started = invoke("pair_start", {{"apiUrl", official_url() + "/"}});
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(
      started->dump(),
      R"({"user_code":"QX-7","verification_uri":"https://v.example/","device_code":"dev-SECRET-9","interval":5})");
  EXPECT_EQ(settings().api_base_url, official_url());  // in memory only
  EXPECT_EQ(app_->state().logged_in.get(), false);

  // The first poll is answered pending and the second approved.
  cloud_.on_sequence(
      "POST", "/companion/pair/poll",
      {Reply{.body = FakeCloud::envelope({{"status", "pending"}})},
       Reply{.body = FakeCloud::envelope({{"status", "approved"}, {"token", "tok-P"}, {"company_id", "c1"}})}});
  // A stale email in memory. The approval reply has none, so the saved email must end up empty
  // rather than the old value.
  app_->state().config.with([](drive_core::AppConfig& c) { c.user_email = "old@shop.example"; });
  nlohmann::json poll = {{"apiUrl", official_url()}, {"deviceCode", "dev-SECRET-9"}};
  EXPECT_EQ(invoke("pair_poll", poll), PageAnswer("pending"));
  EXPECT_EQ(invoke("pair_poll", poll), PageAnswer("approved"));

  auto requests = cloud_.requests();
  // One start and two polls. Only the start sends X-Client and an empty JSON object; each poll
  // sends just the device code.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("X-Client"), "companion-drive");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_FALSE(requests[1].has_header("X-Client"));
  EXPECT_EQ(requests[1].body, R"({"device_code":"dev-SECRET-9"})");
  EXPECT_EQ(env_.credentials->read_api_token().value(), "tok-P");
  EXPECT_TRUE(app_->state().logged_in.get());
  EXPECT_EQ(saved_settings().user_email, std::nullopt);  // the reply had none
  EXPECT_EQ(saved_settings().company_name, std::nullopt);
}

// Runs a full login and a logout whose revoke gets status 500. The test sets a token containing
// "SECRET" and types the password " pw ", and the captured log may contain neither.
TEST_F(SignIn, NoSecretReachesALogLine) {
  drive_core::LogCapture capture;
  answer_login(R"({"token":"tok-SECRET-LOG","user":{"company":{"id":"c1"}}})");
  ASSERT_EQ(invoke("login", login_args()), PageAnswer(nullptr));
  cloud_.on("POST", "/auth/logout", Reply{.status = 500, .body = "down"});
  ASSERT_EQ(invoke("logout"), PageAnswer(nullptr));
  EXPECT_THAT(capture.dump(), Not(HasSubstr("SECRET")));
  EXPECT_THAT(capture.dump(), Not(HasSubstr(" pw ")));
}

}  // namespace
}  // namespace corvane::testing
