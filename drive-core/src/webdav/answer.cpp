/*
 * Builds the server's answers as values: factories pair a status and constant reason with header
 * text and a body, where the body is text in memory, a prepared file or a pieced document. Texts
 * are either views of constant text or owned strings, and an owned string of at least 1 MiB
 * capacity is handed back to the shared answer shelf when its text is destroyed.
 */
#include "webdav/answer.hpp"

#include "buffer_shelf.hpp"
#include "webdav/response.hpp"

namespace drive_core::webdav {

namespace {
// Owned texts at least this large are kept for reuse when the answer goes.
constexpr std::size_t kRecycledBytes = 1024 * 1024;
}  // namespace

// Only owned strings are recycled, never constant views. A 2 MiB listing document goes back to the
// shelf for the next listing; a 4 KiB message is freed as usual.
AnswerText::~AnswerText() {
  if (auto* owned = std::get_if<std::string>(&text_); owned != nullptr && owned->capacity() >= kRecycledBytes) {
    answer_shelf().give_back(std::move(*owned));
  }
}

Answer::Answer(std::uint16_t status, std::string_view reason, AnswerText headers, AnswerText body)
    : status_(status), reason_(reason), headers_(std::move(headers)), body_(std::move(body)) {}

Answer Answer::empty(std::uint16_t status, std::string_view reason) { return Answer(status, reason); }

Answer Answer::text(std::uint16_t status, std::string_view reason, AnswerText body) {
  return Answer(status, reason, AnswerText::constant(kTextHeader), std::move(body));
}

Answer Answer::multistatus(std::string document) {
  return Answer(207, "Multi-Status", AnswerText::constant(kMultistatusHeader), std::move(document));
}

Answer Answer::multistatus(PiecedBody document) {
  // The pieced document is set after construction because the constructor takes only an AnswerText
  // body.
  Answer answer(207, "Multi-Status", AnswerText::constant(kMultistatusHeader));
  answer.body_ = std::move(document);
  return answer;
}

Answer Answer::offline_read_only() {
  return Answer(503, "Service Unavailable", AnswerText::constant("Retry-After: 10"),
                AnswerText::constant("Offline copies are read-only. Reconnect before changing files."));
}

Answer Answer::file(PreparedFile prepared) {
  // Status and reason come from the file's plan; headers_ stays empty because headers() reads the
  // plan's own lines for a file answer.
  Answer answer(prepared.plan.status, prepared.plan.reason);
  answer.body_ = std::move(prepared);
  return answer;
}

std::string_view Answer::headers() const {
  if (const PreparedFile* prepared = file()) return prepared->plan.headers;
  return headers_.view();
}

// File and pieced bodies are written by their own paths in the writer, so they show no bytes in
// memory here.
std::string_view Answer::body() const {
  if (const auto* text = std::get_if<AnswerText>(&body_)) return text->view();
  return {};
}

}  // namespace drive_core::webdav
