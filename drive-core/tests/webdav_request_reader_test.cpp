// The request reader: framing, limits, failure texts, spool files, and the
// same result however the bytes are split into reads.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto.hpp"
#include "webdav/request_reader.hpp"

namespace drive_core::webdav {
namespace {

namespace fs = std::filesystem;
using Status = RequestReader::Status;

// How the stream ends after the last fed byte: EOF, a read error, or left open. When it is left
// open, the reader's status after feeding is taken as it is.
enum class End { Eof, ReadError, None };

// Everything a read yields, in a form that compares across splits.
struct Outcome {
  // Defaults to NeedMore, so a reader still waiting compares with every other field empty.
  Status status = Status::NeedMore;
  std::string head;
  std::string body_kind;  // "empty", "bytes" or "file"
  std::string body;       // the bytes held or the spool file's content
  // Set only when the status is Failed. It holds the kind and the message, so a changed failure
  // text fails the comparison.
  std::optional<RequestReadError> error;
  // Defaulted equality compares every field. One ASSERT_EQ therefore checks the head, the body
  // kind, the body bytes and the error together.
  bool operator==(const Outcome&) const = default;
};

// Prints sizes rather than bytes, since heads here reach 64 KiB and a printed mismatch would be
// unreadable.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "status=" << static_cast<int>(o.status) << " body_kind=" << o.body_kind << " body.size=" << o.body.size()
     << " head.size=" << o.head.size();
  if (o.error) os << " error=" << static_cast<int>(o.error->kind) << ":" << o.error->message;
  return os;
}

Outcome complete(std::string head, std::string kind, std::string body = "") {
  return {Status::Complete, std::move(head), std::move(kind), std::move(body), std::nullopt};
}
// A broken request, as opposed to no_request, which is for a connection that closed before its
// first byte.
Outcome failed(std::string message) {
  return {Status::Failed, "", "", "", RequestReadError::failed(std::move(message))};
}
Outcome no_request(std::string message) {
  return {Status::Failed, "", "", "", RequestReadError{RequestReadError::Kind::NoRequest, std::move(message)}};
}
// too_large carries its own fixed message, so cases compare against the factory rather than a
// text.
Outcome too_large() { return {Status::Failed, "", "", "", RequestReadError::too_large()}; }

std::string file_content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Feeds `bytes` cut at `cuts` (ascending offsets), then ends the stream as
// told, and summarises the result. A spool file must be gone once the
// request is destroyed.
Outcome read_split(std::string_view bytes, const std::vector<std::size_t>& cuts, End end,
                   RequestReaderOptions options) {
  // The loop runs over cuts.size() + 1 segments, the last running to the end. For 5 bytes with
  // cuts {2}, it feeds [0,2) and then [2,5). Bytes are fed even after the reader finishes, which
  // checks that bytes past the request are never taken into it.
  RequestReader reader(std::move(options));
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    if (to > from) reader.feed(bytes.substr(from, to - from));
    from = to;
  }
  // The end is signalled only while the reader still waits, so a finished or failed request is
  // never told EOF here.
  if (reader.status() == Status::NeedMore) {
    if (end == End::Eof) reader.end_of_stream();
    if (end == End::ReadError) reader.read_failed("boom");
  }

  Outcome out;
  out.status = reader.status();
  // A failed read records only the error, which matches the empty head and body that failed()
  // builds.
  if (out.status == Status::Failed) {
    out.error = reader.error();
    return out;
  }
  if (out.status == Status::NeedMore) return out;

  // The spool path is kept outside the block so it can be checked after the RawRequest holding it
  // is destroyed.
  fs::path spooled;
  {
    RawRequest request = reader.take_request();
    out.head = request.head;
    // Three body kinds: empty, bytes() when held in memory, and file() when spooled to disk. Each
    // is reduced to a kind name plus its content.
    if (request.body.empty()) {
      out.body_kind = "empty";
    } else if (const std::string* b = request.body.bytes()) {
      out.body_kind = "bytes";
      out.body = *b;
    } else {
      out.body_kind = "file";
      spooled = request.body.file()->path();
      out.body = file_content(spooled);
    }
  }
  // The block has ended and the request is destroyed, so its spool file must already be gone.
  if (!spooled.empty()) {
    EXPECT_FALSE(fs::exists(spooled)) << "request destroyed, file kept";
  }
  return out;
}

// Ways to cut `size` bytes into reads: whole, byte by byte, random chunks,
// and (for small inputs) every cut in two.
std::vector<std::vector<std::size_t>> splits_of(std::size_t size) {
  std::vector<std::vector<std::size_t>> all;
  // No cuts means one read of everything.
  all.push_back({});
  std::vector<std::size_t> each;
  // A cut after every byte, 1 to size - 1, feeds the input one byte at a time.
  for (std::size_t i = 1; i < size; ++i) each.push_back(i);
  all.push_back(each);
  // Eight seeded random splits, so a failure reproduces. Reads are 1 to seed * 7 bytes long: up to
  // 7 for seed 1 and up to 56 for seed 8.
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0;;) {
      at += 1 + rng() % (seed * 7);
      if (at >= size) break;
      cuts.push_back(at);
    }
    all.push_back(cuts);
  }
  // Every split in two is tried only up to 300 bytes, since each cut is a full run of the reader.
  if (size <= 300) {
    for (std::size_t i = 1; i < size; ++i) all.push_back({i});
  }
  return all;
}

// Each test gets its own upload directory, removed afterwards. files() counts its entries to catch
// spool files left behind.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("reader-test-" + uuid_v4_simple());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  // Only upload_dir is set; every other option keeps its default.
  RequestReaderOptions options() const {
    RequestReaderOptions o;
    o.upload_dir = dir_;
    return o;
  }
  fs::path dir_;
};

// ---------------------------------------------------------------------------
// Framing and failure texts, each checked under every split.

struct FramingCase {
  const char* name;
  std::string bytes;
  End end;
  Outcome want;
};

// Under default options, a length-framed body is spooled to a file only for "PUT" in upper case.
// Other methods, lower-case put included, hold it in memory. A chunked body is kept only for PUT
// and dropped for every other method. A PUT with no length is still an empty file, while a GET
// with none has an empty body.
std::vector<FramingCase> framing_cases() {
  const std::string get = "GET /drive/t/a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string put5 = "PUT /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  const std::string chunked_put = "PUT /a HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n";
  const std::string chunked_get = "GET /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string a26(26, 'a');
  // Its length is one past the body limit, but chunked framing wins and the length is ignored, so
  // no too-large failure follows.
  const std::string te_cl = "PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 52428801\r\n\r\n";
  // Both lines name the same header in different case. The first one counts, so only "ab" is read.
  const std::string two_cl = "POST /a HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 5\r\n\r\n";
  const std::string bad_cl = "PROPPATCH /a HTTP/1.1\r\nContent-Length: abc\r\n\r\n";
  const std::string neg_cl = "PROPPATCH /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n";
  const std::string put_neg = "PUT /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n";
  const std::string put_huge = "PUT /a HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n";
  const std::string put_empty = "PUT /a HTTP/1.1\r\nContent-Length:\r\n\r\n";
  // The blank before the colon makes this a different header name. There is no length, the body is
  // empty and "<x/>" is never read.
  const std::string spaced_cl = "PROPPATCH /a HTTP/1.1\r\nContent-Length : 5\r\n\r\n";
  const std::string identity = "PROPPATCH /a HTTP/1.1\r\nTransfer-Encoding: Identity\r\nContent-Length: 5\r\n\r\n";
  const std::string lead_ws = " \tPUT /a HTTP/1.1\r\nContent-Length: 1\r\n\r\n";
  // An empty request line counts as GET, so the body is held in memory rather than spooled.
  const std::string no_line = "\r\nContent-Length: 1\r\n\r\n";
  const std::string proppatch_chunked = "PROPPATCH /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string lock_chunked = "LOCK /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string get10 = "GET /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  const std::string put10 = "PUT /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  const std::string bad_size = "invalid chunk size: ";
  // Size text that is not UTF-8 appears in the failure message with the replacement character in
  // its place.
  const std::string u_fffd = "\xEF\xBF\xBD";

  return {
      // Length framing.
      {"get without body", get, End::None, complete(get, "empty")},
      {"bytes past the body are never read", get10 + "0123456789EXTRA", End::None,
       complete(get10, "bytes", "0123456789")},
      {"put spools", put5 + "hello", End::None, complete(put5, "file", "hello")},
      {"put without body is an empty file", "PUT /a HTTP/1.1\r\n\r\n", End::None,
       complete("PUT /a HTTP/1.1\r\n\r\n", "file", "")},
      {"lower-case put is held in memory", "put /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", End::None,
       complete("put /a HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "bytes", "abc")},
      {"method after leading blanks", lead_ws + "x", End::None, complete(lead_ws, "file", "x")},
      {"empty request line means GET", no_line + "x", End::None, complete(no_line, "bytes", "x")},
      {"first content-length counts", two_cl + "abcde", End::None, complete(two_cl, "bytes", "ab")},
      // A length that cannot be read leaves the body's end unknown: refused,
      // whatever follows the head and whatever the method.
      {"unreadable length", bad_cl + "<x/>", End::None, failed("invalid Content-Length")},
      {"negative length", neg_cl + "<x/>", End::None, failed("invalid Content-Length")},
      {"put with a negative length", put_neg + "hello world", End::None, failed("invalid Content-Length")},
      {"put with a length past 64 bits", put_huge + "hello world", End::None, failed("invalid Content-Length")},
      {"put with an empty length", put_empty + "hello world", End::None, failed("invalid Content-Length")},
      {"blank before colon is another name", spaced_cl + "<x/>", End::None, complete(spaced_cl, "empty")},
      {"identity with a length", identity + "hello", End::None, complete(identity, "bytes", "hello")},
      {"head without body then eof", get, End::Eof, complete(get, "empty")},

      // Chunked framing.
      {"chunk extensions, blanks, plus, trailers",
       chunked_put + "1a;name=value\r\n" + a26 + "\r\n 1A \r\n" + a26 + "\r\n+1a\r\n" + a26 +
           "\r\n0;last\r\nX-Trailer: 1\r\nY: 2\r\n\r\nGARBAGE",
       End::None, complete(chunked_put, "file", a26 + a26 + a26)},
      {"chunked wins over content-length", te_cl + "3\r\nabc\r\n0\r\n\r\n", End::None, complete(te_cl, "file", "abc")},
      {"chunked body of another method is dropped", chunked_get + "3\r\nabc\r\n0\r\n\r\n", End::None,
       complete(chunked_get, "empty")},
      {"chunked proppatch yields empty body", proppatch_chunked + "5\r\n<x/>x\r\n0\r\n\r\n", End::None,
       complete(proppatch_chunked, "empty")},
      {"chunked lock yields empty body", lock_chunked + "2\r\nab\r\n0\r\n\r\n", End::None,
       complete(lock_chunked, "empty")},
      {"bare LF inside a chunk line", chunked_put + "2;a\nb\r\nxy\r\n0\r\n\r\n", End::None,
       complete(chunked_put, "file", "xy")},
      {"extension that is not UTF-8", chunked_put + "2;\xFF\r\nxy\r\n0\r\n\r\n", End::None,
       complete(chunked_put, "file", "xy")},
      {"hex prefix", chunked_put + "0x1a\r\n", End::None, failed(bad_size + "0x1a")},
      {"negative size", chunked_put + " -1 \r\n", End::None, failed(bad_size + "-1")},
      {"not hex", chunked_put + "g\r\n", End::None, failed(bad_size + "g")},
      {"empty size", chunked_put + ";ext\r\n", End::None, failed(bad_size)},
      {"lone plus", chunked_put + "+\r\n", End::None, failed(bad_size + "+")},
      {"inner blank", chunked_put + "1 2\r\n", End::None, failed(bad_size + "1 2")},
      {"size over 64 bits", chunked_put + "10000000000000000\r\n", End::None, failed(bad_size + "10000000000000000")},
      {"largest 64-bit size is too large", chunked_put + "ffffffffffffffff\r\n", End::None, too_large()},
      {"size text not UTF-8", chunked_put + "\xFF\r\n", End::None, failed(bad_size + u_fffd)},
      {"data not followed by CRLF", chunked_put + "3\r\nabcX\r\n", End::None, failed("missing CRLF after chunk")},
      {"eof in chunk data", chunked_put + "5\r\nab", End::Eof, failed("unexpected EOF in chunked body")},
      {"eof in chunk line", chunked_put + "5", End::Eof, failed("unexpected EOF in chunked body")},
      {"eof in trailers", chunked_put + "0\r\nX: 1\r\n", End::Eof, failed("unexpected EOF in chunked body")},
      {"read error in chunked body", chunked_get + "5\r\nab", End::ReadError, failed("read chunked body: boom")},

      // Head and framing failures.
      // A connection closed before its first byte holds no request at all
      // (a port check); one byte makes it a broken request.
      {"empty stream", "", End::Eof, no_request("connection closed before a request")},
      {"read error before any byte", "", End::ReadError, no_request("read request: boom")},
      {"eof after one byte", "G", End::Eof, failed("unexpected EOF while reading headers")},
      {"eof in head", "GET / HTTP/1.1\r\nHost: x\r\n", End::Eof, failed("unexpected EOF while reading headers")},
      {"LF LF never ends the head", "GET / HTTP/1.1\n\nbody", End::Eof, failed("unexpected EOF while reading headers")},
      {"read error in head", "GET /", End::ReadError, failed("read request headers: boom")},
      {"head not UTF-8", "GET /\xC0\xAF HTTP/1.1\r\n\r\n", End::None, failed("request headers are not valid UTF-8")},
      {"coding list", "PUT /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", End::None,
       failed("unsupported transfer encoding")},
      {"empty coding", "GET /a HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", End::None,
       failed("unsupported transfer encoding")},
      {"length over the limit", "PROPPATCH /a HTTP/1.1\r\nContent-Length: 52428801\r\n\r\n", End::None, too_large()},
      {"short upload", put10 + "hello", End::Eof, failed("unexpected EOF while reading upload")},
      {"read error in upload", put10 + "hello", End::ReadError, failed("read upload body: boom")},
      {"short body", get10 + "hello", End::Eof, failed("unexpected EOF while reading request body")},
      {"read error in body", get10, End::ReadError, failed("read request body: boom")},
  };
}

using Framing = TempDir;

// Every case runs under every split, and no spool file may remain after any of them, failures
// included.
TEST_F(Framing, SameResultForEverySplit) {
  for (const FramingCase& c : framing_cases()) {
    for (const auto& cuts : splits_of(c.bytes.size())) {
      Outcome got = read_split(c.bytes, cuts, c.end, options());
      ASSERT_EQ(got, c.want) << c.name << " (" << cuts.size() << " cuts)";
      ASSERT_EQ(files(), 0u) << c.name << ": spool file left behind";
    }
  }
}

// The head ends only at its blank line. At that point a PUT with a length has its spool file at
// once, before any body byte is complete.
TEST_F(Framing, NeedsMoreUntilTheRequestIsWhole) {
  RequestReader reader(options());
  EXPECT_EQ(reader.read_size(), kReadBytes);
  EXPECT_EQ(reader.feed("PUT /a HTTP/1.1\r\nContent-Length: 200000\r\n"), Status::NeedMore);
  EXPECT_FALSE(reader.head_complete());
  EXPECT_EQ(reader.feed("\r\nab"), Status::NeedMore);
  EXPECT_TRUE(reader.head_complete());
  EXPECT_EQ(reader.method(), "PUT");
  EXPECT_EQ(reader.head(), "PUT /a HTTP/1.1\r\nContent-Length: 200000\r\n\r\n");
  EXPECT_EQ(reader.read_size(), kReadBytes);
  EXPECT_EQ(files(), 1u);

  // 2 + 199990 body bytes leave 8 to go, so read_size shrinks to 8. It never asks for bytes past
  // the body.
  EXPECT_EQ(reader.feed(std::string(199990, 'x')), Status::NeedMore);
  EXPECT_EQ(reader.read_size(), 8u);  // never asks for bytes past the body
  EXPECT_EQ(reader.feed("12345678"), Status::Complete);
  EXPECT_EQ(reader.read_size(), 0u);
  EXPECT_EQ(reader.end_of_stream(), Status::Complete);  // a late EOF changes nothing
  RawRequest request = reader.take_request();
  EXPECT_EQ(fs::file_size(request.body.file()->path()), 200000u);
}

// ---------------------------------------------------------------------------
// Limits, exactly at and one past their bounds.

std::string head_of_size(std::size_t size) {
  // Builds a head of exactly `size` bytes: the start, 'h' filler, then four bytes of CR LF CR LF.
  // size must be at least the start's length plus 4.
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  return start + std::string(size - start.size() - 4, 'h') + "\r\n\r\n";
}

// The head may reach kMaxHeadBytes + 1 bytes only if that last byte completes its blank line.
// Without a blank line, kMaxHeadBytes bytes still wait, and one more fails.
TEST(Limits, HeadCountsBytesReceivedBeforeItsBlankLine) {
  struct Case {
    std::string bytes;
    End end;
    Status want;
  };
  const Case cases[] = {
      // The last byte of the blank line may be byte 65,537: until then only
      // 65,536 bytes arrived without it.
      {head_of_size(kMaxHeadBytes + 1), End::None, Status::Complete},
      {head_of_size(kMaxHeadBytes + 2), End::None, Status::Failed},
      {std::string(kMaxHeadBytes, 'h'), End::None, Status::NeedMore},
      {std::string(kMaxHeadBytes + 1, 'h'), End::None, Status::Failed},
      // A read that crosses the bound with the blank line inside it changes nothing.
      {head_of_size(kMaxHeadBytes + 100) + "body", End::None, Status::Failed},
  };
  for (const Case& c : cases) {
    // Cuts at kMaxHeadBytes and just before it end a read exactly on the bound. The byte-by-byte
    // split checks the bound one byte at a time.
    std::vector<std::vector<std::size_t>> all = {{}, {kMaxHeadBytes}, {kMaxHeadBytes - 1}, {1, 40000}};
    std::vector<std::size_t> each;
    for (std::size_t i = 1; i < c.bytes.size(); ++i) each.push_back(i);
    all.push_back(each);
    for (const auto& cuts : all) {
      Outcome got = read_split(c.bytes, cuts, c.end, {});
      ASSERT_EQ(got.status, c.want) << c.bytes.size() << " bytes, " << cuts.size() << " cuts";
      if (c.want == Status::Failed) {
        EXPECT_EQ(got.error, RequestReadError::failed("request headers too large"));
      }
    }
  }
}

// A counting sink, so that 50 MiB bodies cost no memory or disk.
class CountingSink final : public BodySink {
 public:
  // The counter belongs to the caller and must outlive the sink.
  explicit CountingSink(std::uint64_t* count) : count_(count) {}
  Result<void> write(std::string_view bytes) override {
    *count_ += bytes.size();
    return {};
  }
  // finish yields an empty body, so bytes are counted but never kept.
  Result<RequestBody> finish() override { return RequestBody{}; }

 private:
  std::uint64_t* count_;
};

// Feeds a head, then `body_size` zero bytes in reads of 65,536, then `tail`.
Status feed_large(RequestReader& reader, const std::string& head, std::uint64_t body_size, const std::string& tail) {
  // Built once and reused for every read, so feeding 50 MiB never allocates that much.
  static const std::string zeros(kReadBytes, '\0');
  reader.feed(head);
  // Feeding stops as soon as the reader leaves NeedMore, so a failure part way through is not fed
  // the rest.
  for (std::uint64_t left = body_size; left > 0 && reader.status() == Status::NeedMore;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    reader.feed(std::string_view(zeros).substr(0, n));
    left -= n;
  }
  // The tail is fed even after the reader finished or failed; the final status must not change.
  if (!tail.empty()) reader.feed(tail);
  return reader.status();
}

// The hex size 3200000 is 52428800, which is kMaxBodyBytes, and 31fffff is one less. A 1-byte
// chunk plus 3200000 goes one past the limit and fails before that chunk's data, so only 1 byte
// was sunk. A 1-byte chunk plus 31fffff reaches the limit exactly.
TEST(Limits, BodyOfExactlyFiftyMebibytes) {
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t body;
    std::string tail;
    bool too_large;
    std::uint64_t sunk;  // bytes that reached the upload sink
  };
  const std::string put = "PUT /a HTTP/1.1\r\n";
  const std::string chunked = put + "Transfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"length at the limit", put + "Content-Length: 52428800\r\n\r\n", kMaxBodyBytes, "", false, kMaxBodyBytes},
      {"length one past", put + "Content-Length: 52428801\r\n\r\n", 0, "", true, 0},
      {"chunks adding up to the limit", chunked + "3200000\r\n", kMaxBodyBytes, "\r\n0\r\n\r\n", false, kMaxBodyBytes},
      {"chunks one past", chunked + "1\r\nx\r\n3200000\r\n", 0, "", true, 1},
      {"two chunks at the limit", chunked + "1\r\nx\r\n31fffff\r\n", kMaxBodyBytes - 1, "\r\n0\r\n\r\n", false,
       kMaxBodyBytes},
  };
  for (const Case& c : cases) {
    std::uint64_t sunk = 0;
    int sinks = 0;
    RequestReaderOptions options;
    // The sink factory counts how often it is called, so the test can check whether a spool target
    // was ever made.
    options.make_upload_sink = [&]() -> Result<std::unique_ptr<BodySink>> {
      ++sinks;
      return std::make_unique<CountingSink>(&sunk);
    };
    RequestReader reader(options);
    Status status = feed_large(reader, c.head, c.body, c.tail);
    if (c.too_large) {
      EXPECT_EQ(status, Status::Failed) << c.name;
      EXPECT_EQ(reader.error(), RequestReadError::too_large()) << c.name;
    } else {
      EXPECT_EQ(status, Status::Complete) << c.name;
    }
    EXPECT_EQ(sunk, c.sunk) << c.name;
    // A declared length over the limit fails before any spool file exists.
    EXPECT_EQ(sinks, c.sunk == 0 ? 0 : 1) << c.name;
  }
}

// A chunk size line, extension included, and each trailer line must end within kMaxHeadBytes.
// 65,535 bytes before its CR LF passes, and 65,536 fails. size_line(n) is "1;" plus n - 2 filler
// bytes.
TEST(Limits, ChunkLineMustEndWithinTheBuffer) {
  const std::string chunked = "PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk line of `size` bytes before its CR LF, made of a size and an extension.
  auto size_line = [](std::size_t size) { return "1;" + std::string(size - 2, 'e') + "\r\n"; };
  struct Case {
    const char* name;
    std::string bytes;
    Status want;
  };
  const Case cases[] = {
      {"size line of 65,535 bytes", chunked + size_line(kMaxHeadBytes - 1) + "x\r\n0\r\n\r\n", Status::Complete},
      {"size line of 65,536 bytes", chunked + size_line(kMaxHeadBytes) + "x\r\n0\r\n\r\n", Status::Failed},
      {"trailer of 65,535 bytes", chunked + "0\r\n" + std::string(kMaxHeadBytes - 1, 't') + "\r\n\r\n",
       Status::Complete},
      {"trailer of 65,536 bytes", chunked + "0\r\n" + std::string(kMaxHeadBytes, 't') + "\r\n\r\n", Status::Failed},
      {"data followed by a long line", chunked + "1\r\nx" + std::string(kMaxHeadBytes + 1, 'y'), Status::Failed},
  };
  RequestReaderOptions options;
  // Bodies go to memory, so these cases make no files.
  options.make_upload_sink = []() -> Result<std::unique_ptr<BodySink>> { return std::make_unique<MemoryBodySink>(); };
  for (const Case& c : cases) {
    // The head is 47 bytes, so a cut at 70 lands inside the first chunk line. Another cut falls
    // three bytes before the end.
    for (const auto& cuts : std::vector<std::vector<std::size_t>>{{}, {70}, {c.bytes.size() - 3}}) {
      Outcome got = read_split(c.bytes, cuts, End::None, options);
      ASSERT_EQ(got.status, c.want) << c.name;
      if (c.want == Status::Failed) {
        EXPECT_EQ(got.error, RequestReadError::failed("chunk header too large"));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Spool files and sinks

using SpoolFiles = TempDir;

// The spool file is created in upload_dir with owner-only permissions. Its name is a 21-character
// prefix followed by a 36-character hyphenated UUID.
TEST_F(SpoolFiles, PrivateFileOwnedByTheRequest) {
  RequestReader reader(options());
  ASSERT_EQ(reader.feed("PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"), Status::Complete);
  RawRequest request = reader.take_request();
  const fs::path path = request.body.file()->path();
  EXPECT_EQ(path.parent_path(), dir_);
  const std::string name = path.filename().string();
  ASSERT_EQ(name.size(), std::string("corvane-drive-upload-").size() + 36) << name;
  EXPECT_TRUE(name.starts_with("corvane-drive-upload-")) << name;
  // Index 14 of a hyphenated UUID is its version digit, so it sits at 21 + 14 in the name.
  EXPECT_EQ(name[21 + 14], '4') << "version-4 UUID: " << name;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Moving the body keeps one owner; release() hands the file over.
  RequestBody moved = std::move(request.body);
  // release() on the file takes its path and ends the body's ownership of it. Destroying the
  // moved-from body afterwards must not delete it.
  fs::path kept = std::move(*moved.file()).release();
  { RequestBody gone = std::move(moved); }
  EXPECT_TRUE(fs::exists(kept));
  fs::remove(kept);
}

// Every failure removes the spool file while the reader is still alive, not only when it is
// destroyed. The cases cover a short or failed upload, a bad chunk size, too large after data was
// written, a missing CR LF, EOF or error inside a chunk, and an over-long chunk line.
TEST_F(SpoolFiles, DeletedOnEveryFailure) {
  const std::string put10 = "PUT /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello";
  const std::string chunked = "PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  struct Case {
    std::string bytes;
    End end;
  };
  const Case cases[] = {
      {put10, End::Eof},
      {put10, End::ReadError},
      {chunked + "zz\r\n", End::None},
      {chunked + "3200000\r\n", End::None},  // too large, after data was written
      {chunked + "3\r\nabcd\r\n", End::None},
      {chunked + "3\r\na", End::Eof},
      {chunked + "3\r\na", End::ReadError},
      {chunked + std::string(kMaxHeadBytes + 1, 'z'), End::None},
  };
  for (const Case& c : cases) {
    RequestReader reader(options());
    reader.feed(c.bytes);
    if (c.end == End::Eof) reader.end_of_stream();
    if (c.end == End::ReadError) reader.read_failed("boom");
    ASSERT_EQ(reader.status(), Status::Failed) << c.bytes.substr(0, 80);
    EXPECT_EQ(files(), 0u) << "while the reader still lives: " << reader.error().message;
  }
}

TEST_F(SpoolFiles, DeletedWhenTheReadIsAbandoned) {
  // The connection's time limit drops the reader in the middle of a body.
  {
    RequestReader reader(options());
    reader.feed("PUT /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nhel");
    // The spool file exists as soon as the PUT head is read, before its body is complete.
    EXPECT_EQ(files(), 1u);
  }
  EXPECT_EQ(files(), 0u);
  // And a finished request that nobody took.
  {
    RequestReader reader(options());
    // A PUT without a body completes with an empty spool file, which must still be removed when
    // nobody takes the request.
    ASSERT_EQ(reader.feed("PUT /a HTTP/1.1\r\n\r\n"), Status::Complete);
  }
  EXPECT_EQ(files(), 0u);
}

// An upload sink whose write or finish fails.
class FailingSink final : public BodySink {
 public:
  explicit FailingSink(bool fail_write) : fail_write_(fail_write) {}
  Result<void> write(std::string_view) override {
    if (fail_write_) return std::unexpected(Error(ErrorKind::Io, "disk full"));
    return {};
  }
  // finish fails whatever write did, so a sink that writes successfully still fails at the end.
  Result<RequestBody> finish() override { return std::unexpected(Error(ErrorKind::Io, "disk full")); }

 private:
  bool fail_write_;
};

// Messages name the stage that failed. Write failures are prefixed "write temporary upload:",
// finish failures "flush temporary upload:", and the sink's own text follows. An empty PUT body
// still calls finish.
TEST_F(SpoolFiles, SinkFailuresCarryTheirContext) {
  struct Case {
    const char* name;
    std::string bytes;
    std::function<Result<std::unique_ptr<BodySink>>()> make;
    std::string want;
  };
  const std::string put = "PUT /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nab";
  const std::string chunked = "PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n";
  auto failing = [](bool on_write) {
    return [on_write]() -> Result<std::unique_ptr<BodySink>> { return std::make_unique<FailingSink>(on_write); };
  };
  const Case cases[] = {
      {"write, length framing", put, failing(true), "write temporary upload: disk full"},
      {"write, chunked", chunked, failing(true), "write temporary upload: disk full"},
      {"flush, length framing", put, failing(false), "flush temporary upload: disk full"},
      {"flush, chunked", chunked, failing(false), "flush temporary upload: disk full"},
      {"flush, empty body", "PUT /a HTTP/1.1\r\n\r\n", failing(false), "flush temporary upload: disk full"},
  };
  for (const Case& c : cases) {
    RequestReaderOptions o;
    o.make_upload_sink = c.make;
    RequestReader reader(o);
    ASSERT_EQ(reader.feed(c.bytes), Status::Failed) << c.name;
    EXPECT_EQ(reader.error(), RequestReadError::failed(c.want)) << c.name;
  }

  // With no custom sink, the reader creates the file itself. A missing directory fails with
  // "create temporary upload:" followed by the OS error.
  RequestReaderOptions missing;
  missing.upload_dir = dir_ / "missing";
  RequestReader reader(missing);
  ASSERT_EQ(reader.feed(put), Status::Failed);
  EXPECT_EQ(reader.error().message, "create temporary upload: No such file or directory (os error 2)");
}

// With keep_body set to handler_reads_body, PROPPATCH keeps its body while LOCK and PROPFIND drop
// theirs. A dropped body is still read to its end, so truncation and the size limit fail as
// before.
TEST(BodyPolicy, CallerDropsBodiesNoHandlerReads) {
  struct Case {
    std::string bytes;
    End end;
    Outcome want;
  };
  const std::string proppatch = "PROPPATCH /a HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  const std::string lock = "LOCK /a HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  const std::string propfind = "PROPFIND /a HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  const Case cases[] = {
      {proppatch + "<a/>", End::None, complete(proppatch, "bytes", "<a/>")},
      {lock + "<a/>", End::None, complete(lock, "empty")},
      {propfind + "<a/>", End::None, complete(propfind, "empty")},
      // Dropped bodies are still read whole and still fail the same way.
      {lock + "<a", End::Eof, failed("unexpected EOF while reading request body")},
      {"LOCK /a HTTP/1.1\r\nContent-Length: 52428801\r\n\r\n", End::None, too_large()},
  };
  RequestReaderOptions o;
  o.keep_body = handler_reads_body;
  for (const Case& c : cases) {
    EXPECT_EQ(read_split(c.bytes, {}, c.end, o), c.want) << c.bytes;
    EXPECT_EQ(read_split(c.bytes, {1, 30, 50}, c.end, o), c.want) << c.bytes;
  }
}

// A kept body longer than the caller allows in memory goes to a spool file,
// as an upload does; shorter ones and dropped ones are as before.
TEST(BodyPolicy, LongKeptBodiesAreSpooled) {
  struct Case {
    std::string bytes;
    End end;
    Outcome want;
  };
  const std::string four = "PROPPATCH /a HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  const std::string five = "PROPPATCH /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  const std::string lock = "LOCK /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  const std::string chunked = "PROPPATCH /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {four + "<a/>", End::None, complete(four, "bytes", "<a/>")},
      {five + "<ab/>", End::None, complete(five, "file", "<ab/>")},
      {five + "<a", End::Eof, failed("unexpected EOF while reading request body")},
      {lock + "<ab/>", End::None, complete(lock, "empty")},
      {chunked + "5\r\n<ab/>\r\n0\r\n\r\n", End::None, complete(chunked, "empty")},
  };
  RequestReaderOptions o;
  o.keep_body = handler_reads_body;
  // Kept bodies of up to 4 bytes stay in memory, while 5 bytes or more go to a spool file. LOCK
  // and chunked PROPPATCH bodies are still dropped.
  o.memory_body_limit = 4;
  for (const Case& c : cases) {
    EXPECT_EQ(read_split(c.bytes, {}, c.end, o), c.want) << c.bytes;
    EXPECT_EQ(read_split(c.bytes, {1, 30, 50}, c.end, o), c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace drive_core::webdav
