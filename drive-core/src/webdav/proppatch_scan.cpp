#include "webdav/proppatch_scan.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "text.hpp"
#include "webdav/xml_text.hpp"

namespace drive_core::webdav {
namespace {

using namespace xml_text;

// ---------------------------------------------------------------------------
// The scan as a stream

// A text's identity without its bytes: a polynomial hash modulo 2^61 - 1
// with a per-process random base (inputs cannot be built to collide) and
// the length. Tokens that contain "<" can be many and long; their keys are
// what the scan keeps of them.
struct Key {
  std::uint64_t hash;
  std::uint64_t length;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const { return k.hash ^ (k.length * 0x9E3779B97F4A7C15ULL); }
};

class Hasher {
 public:
  static constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;
  static std::uint64_t base() {
    static const std::uint64_t value = [] {
      std::random_device rd;
      std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
      return 1000 + v % (kMod - 2000);
    }();
    return value;
  }
  static std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    __extension__ using U128 = unsigned __int128;
    U128 p = static_cast<U128>(a) * b;
    return reduce(reduce(static_cast<std::uint64_t>(p & kMod)) + static_cast<std::uint64_t>(p >> 61));
  }
  static std::uint64_t add(std::uint64_t a, std::uint64_t b) { return reduce(a + b); }
  static std::uint64_t power(std::uint64_t e) {
    std::uint64_t r = 1;
    for (std::uint64_t b = base(); e > 0; e >>= 1, b = mul(b, b)) {
      if (e & 1) r = mul(r, b);
    }
    return r;
  }
  // The hash of the text after `prefix_end` given the running hashes at both ends.
  static std::uint64_t between(std::uint64_t at_start, std::uint64_t at_end, std::uint64_t length) {
    return add(at_end, kMod - mul(at_start, power(length)));
  }
  static std::uint64_t step(std::uint64_t h, unsigned char c) { return add(mul(h, base()), c + 1u); }

 private:
  static std::uint64_t reduce(std::uint64_t x) {
    x = (x & kMod) + (x >> 61);
    return x >= kMod ? x - kMod : x;
  }
};

bool is_name_stop(char32_t c) { return c == '/' || c == '>' || is_unicode_space(c); }

// Whether a text ending at `end` (exclusive) and starting at `begin` is a
// name whose local part is exactly "prop"; O(1).
bool is_prop_name_at(std::string_view t, std::size_t begin, std::size_t end) {
  std::size_t length = end - begin;
  if (length < 4 || t.substr(end - 4, 4) != "prop") return false;
  return length == 4 || t[end - 5] == ':';
}

}  // namespace

// The scan keeps, in decoded text:
//  - outside a prop element and inside one, the current segment: from the
//    first "<" after the last ">" through the next ">". Every decision of
//    the scan (a name's end, a closing tag's text, the end of the element)
//    lies within one segment, so a segment is handled whole when its ">"
//    arrives;
//  - inside a prop element, the property names found so far and the
//    unanswered start tags, each with its position. A start tag whose
//    "</name>" appears before the element's end means the names found after
//    it were inside its value: the scan drops them then. The element's end
//    commits what is left. Only the earliest unanswered start tag of a name
//    matters (a closing tag answers the earliest one and drops the rest).
struct ProppatchScanner::State {
  enum class Mode { Outside, Content, Done };
  Mode mode = Mode::Outside;
  bool cut = false;  // the budget ran out: as if the body ended

  // UTF-8 bytes of a character not yet complete at the end of a piece.
  std::string carry;
  std::uint64_t offset = 0;  // decoded bytes seen
  std::string segment;       // see above; empty when none is open
  std::uint64_t segment_at = 0;

  // Names, each kept once.
  std::vector<std::string> names;
  std::unordered_map<std::string, std::uint32_t> ids;
  std::size_t name_bytes = 0;
  std::vector<bool> committed_flag;
  std::vector<bool> tentative_flag;
  std::vector<std::uint32_t> committed;
  // Names found in the open prop element, by position.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> tentative;
  // Unanswered start tags in the open prop element, by position.
  std::vector<std::pair<std::uint64_t, Key>> openers;
  std::unordered_map<Key, std::size_t, KeyHash> opener_index;

  // Declarations: the first "propertyupdate" and its tag up to ">".
  enum class Decl { Searching, Capturing, Done };
  Decl decl = Decl::Searching;
  std::string decl_window;  // the last bytes while searching
  std::string kept;         // pieces starting with "xmlns", blank-separated
  std::string piece;        // the piece being read, while it may be one
  bool piece_open = false;  // inside a piece
  bool piece_kept = false;  // ... that is being kept
  std::string declarations;

  std::size_t state_bytes() const {
    return segment.size() + name_bytes + names.size() * 64 + tentative.size() * 16 + openers.size() * 64 + kept.size() +
           piece.size() + committed.size() * 4;
  }
  bool over_budget() const { return state_bytes() > kProppatchStateBudget; }

  // -------------------------------------------------------------------------
  // Declarations

  void feed_declarations(std::string_view d) {
    if (decl == Decl::Searching) {
      static constexpr std::string_view kWord = "propertyupdate";
      std::string joined = decl_window;
      joined.append(d);
      std::size_t at = joined.find(kWord);
      if (at == std::string::npos) {
        decl_window = joined.substr(joined.size() > kWord.size() ? joined.size() - (kWord.size() - 1) : 0);
        return;
      }
      decl = Decl::Capturing;
      decl_window.clear();
      // The word itself begins the first piece, which is not kept.
      piece_open = true;
      piece_kept = false;
      d = std::string_view(joined).substr(at + kWord.size());
      capture(d);
      return;
    }
    if (decl == Decl::Capturing) capture(d);
  }

  void capture(std::string_view d) {
    for (std::size_t i = 0; i < d.size();) {
      CodePoint cp = decode_at(d, i);
      if (cp.value == '>') {
        end_piece();
        finish_declarations();
        return;
      }
      if (is_unicode_space(cp.value)) {
        end_piece();
      } else if (!piece_open) {
        piece_open = true;
        piece_kept = true;  // until its first five bytes say otherwise
        piece.assign(d.substr(i, cp.length));
      } else if (piece_kept) {
        piece.append(d.substr(i, cp.length));
      }
      if (piece_kept && piece.size() >= 5 && !piece.starts_with("xmlns")) {
        piece_kept = false;
        piece.clear();
      }
      i += cp.length;
    }
  }

  void end_piece() {
    if (piece_open && piece_kept && piece.starts_with("xmlns")) {
      kept += ' ';
      kept += piece;
    }
    piece.clear();
    piece_open = false;
    piece_kept = false;
  }

  void finish_declarations() {
    decl = Decl::Done;
    std::unordered_set<std::string_view> attributes;
    for (std::string_view p : split_white_space(kept)) {
      while (!p.empty() && p.back() == '/') p.remove_suffix(1);
      std::optional<Declaration> d = read_declaration(p);
      if (!d || !attributes.insert(d->attribute).second) continue;
      declarations += ' ';
      declarations += p;
    }
    kept.clear();
  }

  // -------------------------------------------------------------------------
  // Names

  std::uint32_t intern(std::string_view name) {
    auto it = ids.find(std::string(name));
    if (it != ids.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(names.size());
    names.emplace_back(name);
    ids.emplace(std::string(name), id);
    name_bytes += 2 * name.size();
    committed_flag.push_back(false);
    tentative_flag.push_back(false);
    return id;
  }

  void collect(std::uint64_t at, std::string_view name) {
    std::string_view prefix;
    if (!is_qname(name, prefix)) return;  // the prefix is checked at the end
    const std::uint32_t id = intern(name);
    if (committed_flag[id] || tentative_flag[id]) return;
    tentative_flag[id] = true;
    tentative.emplace_back(at, id);
  }

  void open_tag(std::uint64_t at, Key key) {
    if (opener_index.contains(key)) return;
    opener_index.emplace(key, openers.size());
    openers.emplace_back(at, key);
  }

  // "</name>" at a position: the earliest unanswered start tag of that name
  // skips to here; what was found after it goes.
  void close_tag(Key key) {
    auto it = opener_index.find(key);
    if (it == opener_index.end()) return;
    const std::size_t index = it->second;
    const std::uint64_t from = openers[index].first;
    for (std::size_t i = index; i < openers.size(); ++i) opener_index.erase(openers[i].second);
    openers.resize(index);
    while (!tentative.empty() && tentative.back().first > from) {
      tentative_flag[tentative.back().second] = false;
      tentative.pop_back();
    }
  }

  void commit_element() {
    for (const auto& [at, id] : tentative) {
      tentative_flag[id] = false;
      if (committed_flag[id]) continue;
      committed_flag[id] = true;
      committed.push_back(id);
    }
    drop_element();
  }

  void drop_element() {
    for (const auto& [at, id] : tentative) tentative_flag[id] = false;
    tentative.clear();
    openers.clear();
    opener_index.clear();
  }

  // -------------------------------------------------------------------------
  // Segments. `t` runs from a "<" through the ">" ending it, or to the end
  // of the body (`at_end`).

  // Outside a prop element: looks for the first "<" whose tag name has the
  // local name "prop", from `from`. Found: the element's content starts
  // after the segment.
  void outside(std::string_view t, std::size_t from, bool at_end) {
    std::vector<std::size_t> pending;  // "<" of the current run
    for (std::size_t i = from; i <= t.size();) {
      CodePoint cp = i < t.size() ? decode_at(t, i) : CodePoint{'>', 1};
      if (i == t.size() || is_name_stop(cp.value)) {
        for (std::size_t j : pending) {
          if (is_prop_name_at(t, j + 1, i)) {
            mode = at_end ? Mode::Done : Mode::Content;
            return;
          }
        }
        pending.clear();
      } else if (cp.value == '<') {
        pending.push_back(i);
        if (pending.size() % 4096 == 0 && state_bytes() + pending.size() * 8 > kProppatchStateBudget) {
          cut = true;
          return;
        }
      }
      i += cp.length;
    }
  }

  // Inside a prop element.
  void content(std::string_view t, bool at_end) {
    const std::size_t end = at_end ? t.size() : t.size() - 1;  // where closing texts end
    // The element's end: the first "</" whose text up to ">" has the local
    // name "prop".
    std::size_t close = std::string_view::npos;
    for (std::size_t p = t.find("</"); p != std::string_view::npos; p = t.find("</", p + 2)) {
      if (is_prop_name_at(t, p + 2, end)) {
        close = p;
        break;
      }
    }
    const std::size_t limit = close == std::string_view::npos ? t.size() : close;

    // Runs of text between name stops, with a running hash, and their "<".
    std::uint64_t h = 0;
    std::vector<std::pair<std::size_t, std::uint64_t>> pending;  // "<" and the hash after it
    std::size_t closing = std::string_view::npos;                // a "</" whose text is the current run
    for (std::size_t i = 0; i <= limit;) {
      CodePoint cp = i < limit ? decode_at(t, i) : CodePoint{'>', 1};
      if (i == limit || is_name_stop(cp.value)) {
        // A closing tag whose text is this whole run up to the ">".
        if (closing != std::string_view::npos && i == end && !at_end) close_tag(Key{h, i - (closing + 2)});
        closing = std::string_view::npos;
        for (std::size_t k = 0; k < pending.size(); ++k) {
          const auto [j, after] = pending[k];
          std::string_view name = t.substr(j + 1, i - j - 1);
          // Only the last "<" of a run can start a name without "<".
          if (k + 1 == pending.size() && !name.empty() && name.find('<') == std::string_view::npos) {
            collect(segment_at + j, name);
          }
          open_tag(segment_at + j, Key{Hasher::between(after, h, i - j - 1), i - j - 1});
        }
        pending.clear();
        if (over_budget()) {
          cut = true;
          return;
        }
        h = 0;
        if (i < limit && cp.value == '/' && i > 0 && t[i - 1] == '<') closing = i - 1;
        i += cp.length;
        continue;
      }
      for (std::size_t b = 0; b < cp.length; ++b) h = Hasher::step(h, static_cast<unsigned char>(t[i + b]));
      if (cp.value == '<') {
        const char next = i + 1 < t.size() ? t[i + 1] : '\0';
        if (next != '/' && next != '!' && next != '?') pending.emplace_back(i, h);
        if (pending.size() % 4096 == 0 && state_bytes() + pending.size() * 16 > kProppatchStateBudget) {
          cut = true;
          return;
        }
      }
      i += cp.length;
    }
    if (close == std::string_view::npos) {
      if (at_end) drop_element();
      return;
    }
    commit_element();
    mode = Mode::Outside;
    outside(t, close, at_end);
  }

  void run_segment(bool at_end) {
    if (over_budget()) return stop_for_budget();
    std::string_view t = segment;
    if (mode == Mode::Outside) {
      outside(t, 0, at_end);
    } else if (mode == Mode::Content) {
      content(t, at_end);
    }
    segment.clear();
    if (cut || over_budget()) stop_for_budget();
  }

  void stop_for_budget() {
    cut = true;
    mode = Mode::Done;
    drop_element();
    segment.clear();
    if (decl == Decl::Capturing) decl = Decl::Done;  // its ">" never came
  }

  // -------------------------------------------------------------------------
  // Decoded text

  // Bytes of the body: decoded (invalid sequences replaced) so that pieces
  // give what the whole body gives; a character cut at the end of a piece
  // waits for the next.
  void feed_bytes(std::string_view bytes) {
    if (cut || bytes.empty()) return;
    std::string joined;
    if (!carry.empty()) {
      joined = std::move(carry);
      carry.clear();
      joined.append(bytes);
      bytes = joined;
    }
    std::size_t keep = 0;
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
      const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
      if (b < 0x80) break;
      if (b < 0xC0) continue;
      const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (b < 0xF8 && need > back) keep = back;
      break;
    }
    carry.assign(bytes.substr(bytes.size() - keep));
    feed_text(utf8_lossy(bytes.substr(0, bytes.size() - keep)));
  }

  void feed_text(std::string_view d) {
    if (cut) return;
    feed_declarations(d);
    std::size_t i = 0;
    while (i < d.size() && mode != Mode::Done) {
      if (segment.empty()) {
        std::size_t lt = d.find('<', i);
        if (lt == std::string_view::npos) break;
        segment_at = offset + lt;
        i = lt;
      }
      std::size_t gt = d.find('>', i);
      if (gt == std::string_view::npos) {
        segment.append(d.substr(i));
        if (over_budget()) stop_for_budget();
        break;
      }
      segment.append(d.substr(i, gt + 1 - i));
      i = gt + 1;
      run_segment(false);
    }
    offset += d.size();
  }
};

ProppatchScanner::ProppatchScanner() : state_(std::make_unique<State>()) {}
ProppatchScanner::~ProppatchScanner() = default;
ProppatchScanner::ProppatchScanner(ProppatchScanner&&) noexcept = default;
ProppatchScanner& ProppatchScanner::operator=(ProppatchScanner&&) noexcept = default;

void ProppatchScanner::feed(std::string_view bytes) { state_->feed_bytes(bytes); }

ProppatchNames ProppatchScanner::finish() {
  State& s = *state_;
  if (!s.carry.empty()) {
    std::string rest = std::move(s.carry);
    s.carry.clear();
    s.feed_text(utf8_lossy(rest));
  }
  if (!s.cut && !s.segment.empty() && s.mode != State::Mode::Done) s.run_segment(true);
  if (s.mode == State::Mode::Content) s.drop_element();  // no closing prop: nothing of it
  ProppatchNames out;
  out.declarations = s.decl == State::Decl::Done ? s.declarations : std::string();
  std::unordered_set<std::string_view> prefixes = {"D", "xml"};
  for (std::string_view p : split_white_space(out.declarations)) {
    if (p.starts_with("xmlns:")) prefixes.insert(p.substr(6, p.find('=') - 6));
  }
  for (std::uint32_t id : s.committed) {
    std::string_view prefix;
    const std::string& name = s.names[id];
    if (is_qname(name, prefix) && (prefix.empty() || prefixes.contains(prefix))) out.properties.push_back(name);
  }
  return out;
}

ProppatchNames scan_proppatch(std::string_view body) {
  ProppatchScanner scanner;
  scanner.feed(body);
  return scanner.finish();
}

}  // namespace drive_core::webdav
