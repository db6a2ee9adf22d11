// Reads arbitrary "If" and "Lock-Token" values, then drives a LockTable
// through an arbitrary series of LOCK, UNLOCK, write checks, prunes and clock
// steps, comparing every answer with a plain model of the rules: one entry
// per path (trailing "/" ignored), a lock covers its path and everything
// below (the root covers all), an hour of life from the last LOCK, refresh
// and release only with the token.
//
// Input: "{If}\n{Lock-Token}\n{operations}", each operation two bytes
// (what, argument).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "webdav/locks.hpp"

namespace {

using namespace drive_core::webdav;
using Clock = std::chrono::steady_clock;

// A fixed token that only the header checks use; run_table draws its tokens from the table
// instead, so the two parts never share one.
const std::string kToken = "opaquelocktoken:00000000-0000-4000-8000-000000000000";

// Returns the text before the first newline and moves rest past it; with no newline the whole
// remainder is the line and rest becomes empty, so "x\ny" gives "x" and leaves "y".
std::string_view take_line(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

void check_headers(std::string_view if_value, std::string_view lock_token) {
  const std::string iv(if_value), lt(lock_token);
  if (request_has_token({iv, std::nullopt}, kToken)) {
    check(iv.find("<" + kToken + ">") != std::string::npos, "If needs <token>");
  }
  if (request_has_token({std::nullopt, lt}, kToken)) check(lt.find(kToken) != std::string::npos, "Lock-Token holds it");
  check(request_has_token({iv + "(<" + kToken + ">)", std::nullopt}, kToken), "a bracketed token in If counts");
  // When iv already holds the token text, the empty string is tested instead, so rejection is
  // demanded only of values that lack it.
  check(!request_has_token({iv.find(kToken) == std::string::npos ? iv : "", std::nullopt}, kToken),
        "If without the token text never counts");

  // Whatever the Lock-Token value, the unlock token must be a substring of it with no angle
  // bracket at either end, and one more pair of outer brackets must not change it.
  const std::string u = unlock_token(lt);
  check(lt.find(u) != std::string::npos, "unlock token is part of the value");
  check(u.empty() || (u.front() != '<' && u.front() != '>' && u.back() != '<' && u.back() != '>'),
        "unlock token has no outer brackets");
  check(unlock_token("<" + lt + ">") == u, "brackets around the value change nothing");
}

// The model's view of one lock: its token and expiry in model seconds, which match the table's
// time once base is added.
struct ModelEntry {
  std::string token;
  std::int64_t expires;
};

// The root (empty key) covers every path; otherwise only the path itself or a descendant after a
// '/' is covered, so "a" covers "a/b" but not "ab", where path[1] is 'b'.
bool covers(std::string_view locked, std::string_view path) {
  return locked.empty() || locked == path ||
         (path.size() > locked.size() && path.starts_with(locked) && path[locked.size()] == '/');
}

// Strips every trailing slash, so "a", "a/" and "a//" share the key "a".
std::string key_of(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

void run_table(std::string_view ops) {
  static const char* const kPaths[] = {"", "a", "a/", "a/b", "a/b/c", "ab", "b", "a//"};
  std::int64_t now = 0;
  // The table's clock reads base plus now seconds, so model expiry E corresponds to base + E
  // seconds.
  const Clock::time_point base{std::chrono::hours(1)};
  LockTable table([&] { return base + std::chrono::seconds(now); });
  std::map<std::string, ModelEntry> model;
  // Starts with a token the table never issues, so headers can carry a wrong token; each created
  // token is appended for later operations to pick.
  std::vector<std::string> tokens{"opaquelocktoken:never-issued"};
  std::set<std::string> issued;

  auto headers = [&](std::uint8_t arg) {
    LockHeaders h;
    // The high nibble picks the If token and the low nibble the Lock-Token; an index equal to
    // tokens.size() leaves that header absent. With two tokens, arg 0x21 gives a = 2 (no If) and b
    // = 1 (Lock-Token "<tokens[1]>").
    std::size_t a = (arg >> 4) % (tokens.size() + 1), b = (arg & 0x0F) % (tokens.size() + 1);
    if (a < tokens.size()) h.if_header = "(<" + tokens[a] + ">)";
    if (b < tokens.size()) h.lock_token = "<" + tokens[b] + ">";
    return h;
  };
  auto carried = [](const LockHeaders& h, const std::string& token) {
    return (h.if_header && *h.if_header == "(<" + token + ">)") || (h.lock_token && *h.lock_token == "<" + token + ">");
  };

  for (std::size_t i = 0; i + 1 < ops.size(); i += 2) {
    const auto what = static_cast<std::uint8_t>(ops[i]);
    const auto arg = static_cast<std::uint8_t>(ops[i + 1]);
    const std::string path = kPaths[(what >> 3) % 8];
    const std::string key = key_of(path);
    const LockHeaders h = headers(arg);
    auto live = model.find(key);
    // An expired entry stays in the model until a prune but counts as absent when this operation's
    // result is predicted.
    if (live != model.end() && live->second.expires <= now) live = model.end();

    switch (what % 5) {
      case 0: {  // LOCK
        LockResult r = table.lock(path, h);
        // A live lock without its token is refused with no token; with it, the lock refreshes and
        // lives 3600 s from now; a free or expired key gets a fresh token, overwriting any expired
        // model entry.
        if (live != model.end() && !carried(h, live->second.token)) {
          check(r.kind == LockResult::Kind::Locked && r.token.empty(), "LOCK of a held path is refused");
        } else if (live != model.end()) {
          check(r.kind == LockResult::Kind::Refreshed && r.token == live->second.token,
                "LOCK with the token refreshes");
          live->second.expires = now + 3600;
        } else {
          check(r.kind == LockResult::Kind::Created, "LOCK of a free path creates");
          check(r.token.starts_with("opaquelocktoken:") && issued.insert(r.token).second, "a new token each time");
          model[key] = {r.token, now + 3600};
          tokens.push_back(r.token);
        }
        break;
      }
      case 1: {  // UNLOCK
        std::optional<std::string> value;
        // Bit 7 decides whether UNLOCK carries a header at all; if set while no Lock-Token was
        // drawn, "<junk>" is sent and must conflict.
        if (arg & 0x80) value = h.lock_token ? *h.lock_token : std::string("<junk>");
        UnlockResult r = table.unlock(path, value);
        if (!value) {
          check(r == UnlockResult::MissingToken, "UNLOCK without a header is a bad request");
        } else if (live != model.end() && unlock_token(*value) == live->second.token) {
          check(r == UnlockResult::Released, "UNLOCK with the token releases");
          model.erase(live);
        } else {
          check(r == UnlockResult::Conflict, "UNLOCK with another token conflicts");
        }
        break;
      }
      case 2: {  // a write check
        bool allowed = true;
        // Any live lock on the key, an ancestor or the root whose token is not carried forbids the
        // write.
        for (const auto& [locked, e] : model) {
          if (e.expires > now && covers(locked, key) && !carried(h, e.token)) allowed = false;
        }
        check(table.may_write(path, h) == allowed, "may_write follows the covering locks");
        break;
      }
      case 3:  // prune
        table.prune_expired();
        // An expiry equal to now counts as expired on both sides.
        std::erase_if(model, [&](const auto& item) { return item.second.expires <= now; });
        break;
      case 4:  // time passes
        // One step adds at most 255 × 20 = 5100 s, more than a lock's hour, so a single step can
        // expire any lock.
        now += static_cast<std::int64_t>(arg) * 20;
        break;
    }
    check(table.size() == model.size(), "one entry per path, pruned only by prune_expired");
    auto entry = table.entry(path);
    auto m = model.find(key);
    bool m_live = m != model.end() && m->second.expires > now;
    // entry looks only at the exact key and must hide expired entries even before they are pruned.
    check(entry.has_value() == m_live, "entry shows live locks only");
    if (entry) {
      check(entry->token == m->second.token && entry->expires == base + std::chrono::seconds(m->second.expires),
            "entry matches");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view if_value = take_line(rest);
  const std::string_view lock_token = take_line(rest);
  check_headers(if_value, lock_token);
  run_table(rest);
  return 0;
}
