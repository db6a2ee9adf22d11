// Feeds arbitrary bytes to the request reader, cut into reads in several ways,
// and stops on any difference between the results: the reader must not
// depend on how the bytes arrived. Also checks what every result promises.
//
// Input: a 7-byte prefix, then the bytes of the stream.
//   [0] control: bits 0-1 how the stream ends (EOF, read error, not at all);
//       bit 2 drop the bodies no handler reads; bit 3 insert a run of filler
//       bytes; bit 4 adds 65,536 to the run's length
//   [1] seed of the random cuts
//   [2..3] where the run goes (little endian, clamped to the end)
//   [4..5] the run's length (little endian)
//   [6] the filler byte
// The run lets small inputs reach the 65,536-byte limits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "text.hpp"
#include "webdav/request_head.hpp"
#include "webdav/request_reader.hpp"

namespace {

using namespace drive_core;
using namespace drive_core::webdav;
using Status = RequestReader::Status;

// Holds an upload in memory, so runs touch no disk.
class MemoryUpload final : public BodySink {
 public:
  Result<void> write(std::string_view bytes) override {
    bytes_.append(bytes);
    return {};
  }
  Result<RequestBody> finish() override { return RequestBody{std::move(bytes_)}; }

 private:
  std::string bytes_;
};

struct Summary {
  Status status = Status::NeedMore;
  std::string head;
  int body_kind = -1;
  std::string body;
  RequestReadError error;
  bool operator==(const Summary&) const = default;
};

[[noreturn]] void die(const char* what, const Summary& a, const Summary& b) {
  std::fprintf(stderr,
               "%s\n  a: status=%d kind=%d body=%zu head=%zu error=%d:%s\n"
               "  b: status=%d kind=%d body=%zu head=%zu error=%d:%s\n",
               what, static_cast<int>(a.status), a.body_kind, a.body.size(), a.head.size(),
               static_cast<int>(a.error.kind), a.error.message.c_str(), static_cast<int>(b.status), b.body_kind,
               b.body.size(), b.head.size(), static_cast<int>(b.error.kind), b.error.message.c_str());
  __builtin_trap();
}

Summary run(std::string_view bytes, const std::vector<std::size_t>& cuts, int end, bool drop_unread) {
  RequestReaderOptions options;
  options.make_upload_sink = []() -> Result<std::unique_ptr<BodySink>> { return std::make_unique<MemoryUpload>(); };
  if (drop_unread) options.keep_body = handler_reads_body;
  RequestReader reader(std::move(options));

  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    if (to > from) {
      Status status = reader.feed(bytes.substr(from, to - from));
      std::size_t want = reader.read_size();
      check(status == Status::NeedMore ? want > 0 && want <= kReadBytes : want == 0, "read size");
    }
    from = to;
  }
  if (end == 0) reader.end_of_stream();
  if (end == 1) reader.read_failed("boom");

  Summary s;
  s.status = reader.status();
  if (s.status == Status::Failed) {
    s.error = reader.error();
    check(!s.error.message.empty(), "failure has a message");
  } else if (s.status == Status::Complete) {
    RawRequest request = reader.take_request();
    s.head = std::move(request.head);
    s.body_kind = static_cast<int>(request.body.value.index());
    if (const std::string* b = request.body.bytes()) s.body = *b;
    check(s.head.size() <= kMaxHeadBytes + 1, "head within its limit");
    check(s.head.ends_with("\r\n\r\n") && s.head.find("\r\n\r\n") == s.head.size() - 4,
          "head ends at its first blank line");
    check(is_valid_utf8(s.head), "head is UTF-8");
    check(s.body.size() <= kMaxBodyBytes, "body within its limit");
    check(!request.body.bytes() || !s.body.empty() || request_method(s.head) == "PUT", "held bodies are never empty");
    const std::optional<std::string> encoding = header_value(s.head, "Transfer-Encoding");
    check((encoding && ascii_iequals(*encoding, "chunked")) || !header_value(s.head, "Content-Length") ||
              content_length(s.head).has_value(),
          "a body is framed by a length that could be read");
  } else {
    check(end == 2, "an ended stream always finishes the read");
  }
  return s;
}

std::vector<std::size_t> random_cuts(std::size_t size, unsigned seed, std::size_t max_step) {
  std::mt19937 rng(seed);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0;;) {
    at += 1 + rng() % max_step;
    if (at >= size) return cuts;
    cuts.push_back(at);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  const unsigned control = data[0];
  const unsigned seed = data[1];
  const std::size_t run_at = data[2] | (data[3] << 8);
  std::size_t run_length = data[4] | (data[5] << 8);
  if (control & 0x10) run_length += 65536;
  const char filler = static_cast<char>(data[6]);

  std::string bytes(reinterpret_cast<const char*>(data) + 7, size - 7);
  if (control & 0x08) bytes.insert(std::min(run_at, bytes.size()), run_length, filler);
  const int end = static_cast<int>(control & 3) == 3 ? 0 : static_cast<int>(control & 3);
  const bool drop_unread = control & 0x04;

  const Summary whole = run(bytes, {}, end, drop_unread);

  std::vector<std::vector<std::size_t>> splits;
  if (bytes.size() <= 4096) {
    std::vector<std::size_t> each;
    for (std::size_t i = 1; i < bytes.size(); ++i) each.push_back(i);
    splits.push_back(std::move(each));
  }
  splits.push_back(random_cuts(bytes.size(), seed, 16));
  splits.push_back(random_cuts(bytes.size(), seed + 1, 70000));
  for (const auto& cuts : splits) {
    Summary split = run(bytes, cuts, end, drop_unread);
    if (!(split == whole)) die("result depends on the split", whole, split);
  }

  // Dropping unread bodies changes the body only.
  Summary other = run(bytes, random_cuts(bytes.size(), seed + 2, 512), end, !drop_unread);
  if (other.status != whole.status || !(other.error == whole.error) || other.head != whole.head) {
    die("body policy changed more than the body", whole, other);
  }
  return 0;
}
