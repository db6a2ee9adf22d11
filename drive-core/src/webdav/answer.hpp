#pragma once
// One answer of the WebDAV server as a value: what the handler decided, not
// yet written. The connection writes it (webdav/answer_writer.hpp), so every
// decision can be tested without a socket.
//
// An answer owns its bytes, or views constant text of static storage (the
// fixed header lines and messages), so the common answers allocate nothing
// beyond their body. Move-only: a body is moved to the writer, never copied.
// A plain value: build it on any thread, hand it to one other.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "webdav/file_sender.hpp"

namespace drive_core::webdav {

// Text of an answer: a view of constant text, or owned bytes.
class AnswerText {
 public:
  AnswerText() = default;
  AnswerText(std::string owned) : text_(std::move(owned)) {}  // NOLINT: implicit on purpose
  // Owned bytes of a large answer (a folder listing's document) go back to
  // answer_shelf() (buffer_shelf.hpp) for the next one.
  ~AnswerText();
  AnswerText(AnswerText&&) noexcept = default;
  AnswerText& operator=(AnswerText&&) noexcept = default;
  // `text` must outlive the answer: a literal or another constant.
  static AnswerText constant(std::string_view text) {
    AnswerText made;
    made.text_ = text;
    return made;
  }

  std::string_view view() const {
    if (const auto* owned = std::get_if<std::string>(&text_)) return *owned;
    return std::get<std::string_view>(text_);
  }

 private:
  std::variant<std::string_view, std::string> text_;
};

// A body made while it is written, for answers too large to hold whole (a
// large folder's listing): its exact length is known first, for the
// Content-Length, then its bytes come piece by piece.
class BodyPieces {
 public:
  virtual ~BodyPieces() = default;
  // The body's length in bytes: exactly what the pieces add up to.
  virtual std::uint64_t size() const = 0;
  // Appends the next piece to `out`; false once the body is complete. The
  // writer calls it on the blocking pool, one call at a time.
  virtual bool next(std::string& out) = 0;
};

// A pieced body with its first piece, made with the answer.
struct PiecedBody {
  std::shared_ptr<BodyPieces> source;
  std::string first;
  bool more = false;  // pieces follow the first
};

inline constexpr std::string_view kMultistatusHeader = "Content-Type: application/xml; charset=utf-8";

class Answer {
 public:
  // `headers`: header lines joined by CR LF, none after the last; the writer
  // adds Content-Length (unless `own_length`) and "Connection: close".
  // `reason` must be constant text, as every reason phrase is.
  Answer(std::uint16_t status, std::string_view reason, AnswerText headers = {}, AnswerText body = {});
  Answer(Answer&&) = default;
  Answer& operator=(Answer&&) = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // No header lines, no body.
  static Answer empty(std::uint16_t status, std::string_view reason);
  // The single header "Content-Type: text/plain; charset=utf-8".
  static Answer text(std::uint16_t status, std::string_view reason, AnswerText body);
  // 207 "Multi-Status" with the XML content type.
  static Answer multistatus(std::string document);
  // The same with a document made as it is written.
  static Answer multistatus(PiecedBody document);
  // 503 with "Retry-After: 10": changes are refused while offline.
  static Answer offline_read_only();
  // A file to stream: status, reason and header lines are its plan's (200,
  // 206 or 416); the connection writes the first block with the head and
  // reads the rest on the blocking pool.
  static Answer file(PreparedFile prepared);

  std::uint16_t status() const { return status_; }
  std::string_view reason() const { return reason_; }
  // The header lines as written (a file's: its plan's).
  std::string_view headers() const;
  // The bytes in memory; empty for a file and a pieced body.
  std::string_view body() const;
  // True for a HEAD answer, whose header lines give the length of the file
  // it describes: no Content-Length of the (empty) body is added.
  bool own_length() const { return own_length_; }
  Answer with_own_length() && {
    own_length_ = true;
    return std::move(*this);
  }
  // The prepared file of a file answer; null otherwise.
  PreparedFile* file() { return std::get_if<PreparedFile>(&body_); }
  const PreparedFile* file() const { return std::get_if<PreparedFile>(&body_); }
  // The pieced body of a document made as it is written; null otherwise.
  PiecedBody* pieces() { return std::get_if<PiecedBody>(&body_); }

 private:
  std::uint16_t status_;
  std::string_view reason_;
  AnswerText headers_;
  std::variant<AnswerText, PreparedFile, PiecedBody> body_;
  bool own_length_ = false;
};

}  // namespace drive_core::webdav
