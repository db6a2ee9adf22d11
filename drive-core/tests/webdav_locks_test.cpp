// The lock table and the lock headers: LOCK, refresh, UNLOCK, write checks
// below locked folders and expiry on an injected clock.
#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "webdav/locks.hpp"

namespace drive_core::webdav {
namespace {

using namespace std::chrono_literals;
using Kind = LockResult::Kind;

// Fixed token for tests that need a well-formed token no table created.
const std::string kT = "opaquelocktoken:6f1c3b0e-8d2a-4c5e-9b7f-0a1b2c3d4e5f";

// LockHeaders is built as {If value, Lock-Token value}; these helpers fill one side and leave the
// other empty.
LockHeaders none() { return {}; }
LockHeaders with_if(std::string v) { return {std::move(v), std::nullopt}; }
LockHeaders with_lock_token(std::string v) { return {std::nullopt, std::move(v)}; }

// The table reads time from now_, so tests move the clock by adding to now_ instead of sleeping;
// now_ starts 1000 hours past the clock's epoch.
class LockTableTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  LockTable table_{[this] { return now_; }};

  // Takes a fresh lock with no headers and fails the test unless it was created.
  std::string lock_new(std::string_view path) {
    LockResult r = table_.lock(path, none());
    EXPECT_EQ(r.kind, Kind::Created) << path;
    return r.token;
  }
};

// 64 tokens must each match the UUID form with version digit 4 and a variant digit of 8, 9, a or
// b, and all must differ.
TEST(LockToken, IsAnOpaqueLockTokenWithARandomUuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string token = new_lock_token();
    EXPECT_TRUE(std::regex_match(
        token, std::regex("opaquelocktoken:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// In If a token counts only whole and inside angle brackets, as a state token; in Lock-Token it
// counts with or without brackets; either header carrying it is enough.
TEST(LockHeadersTest, TokenCountsInIfOnlyWithItsBrackets) {
  struct Case {
    std::string name;
    LockHeaders headers;
    bool carries;
  };
  const Case cases[] = {
      {"If with a state token", with_if("(<" + kT + ">)"), true},
      {"If tagged list", with_if("<http://127.0.0.1/drive/x/a.docx> (<" + kT + "> [\"etag\"])"), true},
      {"If bare token", with_if("(" + kT + ")"), false},
      {"If token inside an entity tag", with_if("([\"" + kT + "\"])"), false},
      {"If token inside a resource URL", with_if("<http://h/" + kT + "> (<other>)"), false},
      {"If longer token", with_if("(<" + kT + "0>)"), false},
      {"If other token, Lock-Token ours", {"(<other>)", "<" + kT + ">"}, true},
      {"Lock-Token with brackets", with_lock_token("<" + kT + ">"), true},
      {"Lock-Token bare", with_lock_token(kT), true},
      {"Lock-Token other", with_lock_token("<opaquelocktoken:x>"), false},
      {"no headers", none(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(request_has_token(c.headers, kT), c.carries) << c.name;
}

// unlock_token strips every '<' and '>' from both ends and keeps those inside, so "><a<b>>" gives
// "a<b" and "<>" gives "".
TEST(LockHeadersTest, UnlockTokenDropsOuterBrackets) {
  struct Case {
    std::string value, token;
  };
  const Case cases[] = {{"<" + kT + ">", kT}, {"<<" + kT + ">>", kT}, {kT, kT},
                        {"<" + kT, kT},       {"><a<b>>", "a<b"},     {"<>", ""}};
  for (const Case& c : cases) EXPECT_EQ(unlock_token(c.value), c.token) << c.value;
}

// The status lines of LOCK and UNLOCK are checked on the server's own
// answers (webdav_server_test.cpp, LockAndUnlockAnswerTheirStatusLines).
TEST(LockAnswers, Headers) {
  // Headers are joined by CRLF with no trailing line end, and Timeout matches the one-hour lock
  // lifetime.
  EXPECT_EQ(lock_response_headers(kT),
            "Content-Type: text/xml; charset=utf-8\r\nLock-Token: <" + kT + ">\r\nTimeout: Second-3600");
}

TEST_F(LockTableTest, LockRefusesOthersAndRefreshesWithTheToken) {
  std::string token = lock_new("Jobs/a.docx");
  ASSERT_TRUE(table_.entry("Jobs/a.docx"));
  // A new lock expires 3600 s after the clock reading at lock time.
  EXPECT_EQ(table_.entry("Jobs/a.docx")->expires, now_ + 3600s);

  // Without the token a second LOCK on the same path is Locked and hands out no token.
  LockResult other = table_.lock("Jobs/a.docx", none());
  EXPECT_EQ(other.kind, Kind::Locked);
  EXPECT_TRUE(other.token.empty());
  // A bare token in If, without angle brackets, does not count, so this is refused too.
  EXPECT_EQ(table_.lock("Jobs/a.docx", with_if("(" + token + ")")).kind, Kind::Locked);

  now_ += 1000s;
  // Both ways of carrying the token refresh; each refresh keeps the token and moves expiry to 3600
  // s after the current clock.
  for (const LockHeaders& carrying : {with_if("(<" + token + ">)"), with_lock_token("<" + token + ">")}) {
    LockResult again = table_.lock("Jobs/a.docx", carrying);
    EXPECT_EQ(again.kind, Kind::Refreshed);
    EXPECT_EQ(again.token, token);
    EXPECT_EQ(table_.entry("Jobs/a.docx")->expires, now_ + 3600s);
  }
  EXPECT_EQ(table_.size(), 1u);
}

// LOCK checks only its own path: a file inside a locked folder can still be locked, but "Jobs/" is
// the same path as "Jobs".
TEST_F(LockTableTest, LockLooksOnlyAtItsOwnPath) {
  std::string folder = lock_new("Jobs");
  std::string file = lock_new("Jobs/a.docx");  // inside a folder another client locked
  EXPECT_NE(folder, file);
  EXPECT_EQ(table_.lock("Jobs/", none()).kind, Kind::Locked);  // same path with a trailing slash
}

// may_write guards the locked path and everything below it by whole segments: "Jobs/2026x" and
// "Jobs/202" stay free, as do the parent and the root.
TEST_F(LockTableTest, WritesBelowALockNeedItsToken) {
  std::string token = lock_new("Jobs/2026");
  struct Case {
    std::string path;
    bool free_without_token;
  };
  const Case cases[] = {
      {"Jobs/2026", false},     {"Jobs/2026/", false}, {"Jobs/2026/a.pdf", false},
      {"Jobs/2026/x/y", false}, {"Jobs", true},        {"Jobs/2026x/a", true},
      {"Jobs/202", true},       {"Other/a", true},     {"", true},
  };
  // No headers gives the case's value, the token in either header always permits, and a bare token
  // in If counts as no token.
  for (const Case& c : cases) {
    EXPECT_EQ(table_.may_write(c.path, none()), c.free_without_token) << c.path;
    EXPECT_TRUE(table_.may_write(c.path, with_if("(<" + token + ">)"))) << c.path;
    EXPECT_TRUE(table_.may_write(c.path, with_lock_token(token))) << c.path;
    EXPECT_EQ(table_.may_write(c.path, with_if(token)), c.free_without_token) << c.path;
  }

  // Two locks on the way down: both tokens are needed.
  std::string inner = lock_new("Jobs/2026/a.pdf");
  // The outer token alone does not open a path with its own lock; both tokens must be in the If
  // header.
  EXPECT_FALSE(table_.may_write("Jobs/2026/a.pdf", with_if("(<" + token + ">)")));
  EXPECT_TRUE(table_.may_write("Jobs/2026/a.pdf", {"(<" + token + ">) (<" + inner + ">)", std::nullopt}));
}

// An empty path locks the root, which covers every path.
TEST_F(LockTableTest, ALockOnTheRootCoversTheWholeDrive) {
  std::string token = lock_new("");
  EXPECT_FALSE(table_.may_write("a.txt", none()));
  EXPECT_FALSE(table_.may_write("Jobs/a.txt", none()));
  EXPECT_TRUE(table_.may_write("Jobs/a.txt", with_lock_token(token)));
}

// No token is MissingToken; a token not exactly the lock's, or a path with no lock, is Conflict; a
// second unlock after release is Conflict too.
TEST_F(LockTableTest, UnlockNeedsTheExactToken) {
  std::string token = lock_new("a.docx");
  EXPECT_EQ(table_.unlock("a.docx", std::nullopt), UnlockResult::MissingToken);
  EXPECT_EQ(table_.unlock("a.docx", "<opaquelocktoken:other>"), UnlockResult::Conflict);
  EXPECT_EQ(table_.unlock("a.docx", "<" + token + "x>"), UnlockResult::Conflict);
  EXPECT_EQ(table_.unlock("b.docx", "<" + token + ">"), UnlockResult::Conflict);
  EXPECT_TRUE(table_.entry("a.docx"));
  EXPECT_EQ(table_.unlock("a.docx", "<" + token + ">"), UnlockResult::Released);
  EXPECT_EQ(table_.unlock("a.docx", "<" + token + ">"), UnlockResult::Conflict);
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_TRUE(table_.may_write("a.docx", none()));
}

TEST_F(LockTableTest, LocksExpireAnHourAfterTheirLastLock) {
  std::string token = lock_new("a.docx");
  now_ += 3000s;
  // The refresh at 3000 s moves expiry to 3000 + 3600 = 6600 s after creation.
  ASSERT_EQ(table_.lock("a.docx", with_lock_token(token)).kind, Kind::Refreshed);

  now_ += 3599s;  // 6599 s after creation, 3599 s after the refresh
  table_.prune_expired();
  EXPECT_EQ(table_.size(), 1u);
  EXPECT_FALSE(table_.may_write("a.docx", none()));

  now_ += 1s;                                       // expiry == now counts as expired
  EXPECT_TRUE(table_.may_write("a.docx", none()));  // an unpruned expired entry blocks nothing
  EXPECT_EQ(table_.size(), 1u);
  table_.prune_expired();
  EXPECT_EQ(table_.size(), 0u);

  // After pruning the path locks afresh with a different token.
  LockResult next = table_.lock("a.docx", none());
  EXPECT_EQ(next.kind, Kind::Created);
  EXPECT_NE(next.token, token);
}

TEST_F(LockTableTest, AnExpiredEntryIsReplacedByTheNextLock) {
  std::string token = lock_new("a.docx");
  // Expiry at exactly 3600 s: the old token can neither unlock nor refresh, and the next lock
  // replaces the stale entry, so the size stays 1.
  now_ += 3600s;
  EXPECT_EQ(table_.unlock("a.docx", "<" + token + ">"), UnlockResult::Conflict);
  LockResult next = table_.lock("a.docx", with_lock_token(token));  // the old token refreshes nothing
  EXPECT_EQ(next.kind, Kind::Created);
  EXPECT_NE(next.token, token);
  EXPECT_EQ(table_.size(), 1u);
}

// The table holds at most kMaxLocks entries and kMaxLockedPathBytes of
// paths: a new lock past either is refused (503) and stores nothing, while
// the locks held keep working; a lock released or expired makes room again.
TEST_F(LockTableTest, NewLocksPastTheBoundAreRefused) {
  // "by count" fills with kMaxLocks 16-byte paths; "by path bytes" uses 65536-byte paths, so
  // kMaxLockedPathBytes / 65536 of them reach the byte bound first.
  struct Case {
    const char* what;
    std::size_t count;       // locks that fill the table
    std::size_t path_bytes;  // of each of their paths
  };
  const Case cases[] = {
      {"by count", kMaxLocks, 16},
      {"by path bytes", kMaxLockedPathBytes / 65536, 65536},
  };
  for (const Case& c : cases) {
    LockTable table([this] { return now_; });
    // Path i is the index, a slash and 'x' padding to exactly path_bytes, so paths are distinct
    // and of fixed length.
    const auto path = [&](std::size_t i) {
      std::string p = std::to_string(i) + "/";
      p.resize(c.path_bytes, 'x');
      return p;
    };
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < c.count; ++i) {
      LockResult r = table.lock(path(i), none());
      ASSERT_EQ(r.kind, Kind::Created) << c.what << " " << i;
      tokens.push_back(r.token);
    }
    // The first lock past the bound is Full, maps to 503, stores nothing and guards nothing.
    LockResult refused = table.lock(path(c.count), none());
    EXPECT_EQ(refused.kind, Kind::Full) << c.what;
    EXPECT_TRUE(refused.token.empty()) << c.what;
    EXPECT_EQ(refused.status(), (StatusLine{503, "Service Unavailable"})) << c.what;
    EXPECT_EQ(table.size(), c.count) << c.what;
    EXPECT_TRUE(table.may_write(path(c.count), none())) << c.what;

    // Held locks refresh, refuse others and guard their paths as before.
    now_ += 10s;
    EXPECT_EQ(table.lock(path(0), with_lock_token(tokens[0])).kind, Kind::Refreshed) << c.what;
    EXPECT_EQ(table.lock(path(1), none()).kind, Kind::Locked) << c.what;
    EXPECT_FALSE(table.may_write(path(1), none())) << c.what;

    // Releasing one lock frees exactly one place: the next lock fits, the one after is Full again.
    ASSERT_EQ(table.unlock(path(1), "<" + tokens[1] + ">"), UnlockResult::Released) << c.what;
    EXPECT_EQ(table.lock(path(c.count), none()).kind, Kind::Created) << c.what;
    EXPECT_EQ(table.lock(path(c.count + 1), none()).kind, Kind::Full) << c.what;

    // Expired locks, pruned or not, leave their room to new ones; the two
    // taken or refreshed 10 s later are still held.
    now_ += kLockLifetime - 10s;
    EXPECT_EQ(table.lock(path(c.count + 1), none()).kind, Kind::Created) << c.what;
    EXPECT_EQ(table.size(), 3u) << c.what;
    EXPECT_FALSE(table.may_write(path(0), none())) << c.what;
    EXPECT_TRUE(table.may_write(path(2), none())) << c.what;
  }
}

// Pruning goes by each entry's latest expiry: a refresh moves it later.
TEST_F(LockTableTest, PruningFollowsRefreshes) {
  std::string a = lock_new("a.docx");
  now_ += 10s;
  lock_new("b.docx");
  now_ += 10s;
  ASSERT_EQ(table_.lock("a.docx", with_lock_token(a)).kind, Kind::Refreshed);
  std::string c = lock_new("c.docx");
  ASSERT_EQ(table_.unlock("c.docx", "<" + c + ">"), UnlockResult::Released);

  // Clock at 3610 s: b, taken at 10 s, expires now; a, refreshed at 20 s, lasts until 3620 s; c
  // was released and leaves nothing.
  now_ += 3600s - 10s;  // b's expiry
  table_.prune_expired();
  EXPECT_TRUE(table_.entry("a.docx"));
  EXPECT_FALSE(table_.entry("b.docx"));
  EXPECT_EQ(table_.size(), 1u);
  now_ += 10s;  // a's refreshed expiry
  table_.prune_expired();
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_EQ(table_.lock("b.docx", none()).kind, Kind::Created);
}

// 16 threads race 50 LOCKs each on one path while also calling may_write and prune_expired;
// exactly one LOCK may create and every other one sees Locked.
TEST(LockTableConcurrency, OneOfManyRacingLocksWins) {
  LockTable table;
  constexpr int kThreads = 16;
  std::atomic<int> created{0}, locked{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread spins until go is set so they all start as close together as possible.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < 50; ++k) {
        LockResult r = table.lock("Jobs/a.docx", none());
        (r.kind == Kind::Created ? created : locked)++;
        table.may_write("Jobs/a.docx/x", none());
        table.prune_expired();
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(locked.load(), kThreads * 50 - 1);
}

}  // namespace
}  // namespace drive_core::webdav
