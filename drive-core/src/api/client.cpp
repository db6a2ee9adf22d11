#include "api/client.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/download_bound.hpp"
#include "api/http_status.hpp"
#include "api/mime.hpp"
#include "api/replies.hpp"
#include "api/url.hpp"
#include "fs_util.hpp"
#include "json/string_literal.hpp"
#include "text.hpp"

namespace drive_core::api {
namespace {

// Collects an envelope reply of at most `limit` bytes; refuses the body of a
// 401 or 404, whose kind the status alone decides. A longer reply, announced
// or arriving, ends the exchange with a TooLarge error: the body never holds
// more than `limit` bytes, whatever the service sends or how long it sends.
class EnvelopeSink : public http::ReplySink {
 public:
  EnvelopeSink(bool typed_statuses, std::size_t limit) : typed_statuses_(typed_statuses), limit_(limit) {}
  bool on_head(int status) override {
    status_ = status;
    head_seen_ = true;
    return !(typed_statuses_ && (status == 401 || status == 404));
  }
  bool on_reply_head(int status, std::optional<std::uint64_t> content_length) override {
    if (!on_head(status)) return false;
    if (content_length && *content_length > limit_) {
      too_large_ = true;
      return false;
    }
    // Room for the announced body at once, instead of a chain of regrowths
    // that each copy what arrived so far.
    if (content_length) body_.reserve(static_cast<std::size_t>(*content_length));
    return true;
  }
  std::expected<void, Error> on_body(std::string_view piece) override {
    if (piece.size() > limit_ - body_.size()) {
      too_large_ = true;
      return std::unexpected(too_large_error());
    }
    // Growth never reserves past the bound.
    if (body_.size() + piece.size() > body_.capacity()) {
      body_.reserve(std::min(limit_, std::max(body_.size() + piece.size(), 2 * body_.capacity())));
    }
    body_.append(piece);
    return {};
  }
  int status() const { return status_; }
  bool head_seen() const { return head_seen_; }
  // The reply was refused for its length (announced or arrived).
  bool too_large() const { return too_large_; }
  const std::string& body() const { return body_; }
  std::string take_body() { return std::move(body_); }
  Error too_large_error() const {
    return Error(ErrorKind::TooLarge, fmt::format("API reply larger than {} bytes", limit_));
  }

 private:
  bool typed_statuses_;
  std::size_t limit_;
  int status_ = 0;
  bool head_seen_ = false;
  bool too_large_ = false;
  std::string body_;
};

// Sends an envelope request and collects its reply into `sink`. Failures
// after the head arrived (a broken or over-long body) read "read API
// response" over their cause; those before it are the HTTP client's own.
// With `meanwhile`, the send is an overlapped one.
Result<void> collect_envelope(const http::Client& http, const http::Request& request, EnvelopeSink& sink,
                              const std::function<void()>& meanwhile = {}) {
  auto sent = meanwhile ? http.send_overlapped(request, sink, meanwhile) : http.send(request, sink);
  if (!sent) {
    if (sink.head_seen()) return std::unexpected(std::move(sent.error()).context("read API response"));
    return std::unexpected(std::move(sent.error()));
  }
  if (sink.too_large()) return std::unexpected(sink.too_large_error().context("read API response"));
  return {};
}

// Writes a content download as it arrives: into `destination`, created or
// emptied once the head says the body is content, or into a descriptor that
// the caller opened and owns. Never more than the bound
// (api/download_bound.hpp).
class FileSink : public http::ReplySink {
 public:
  FileSink(const std::filesystem::path& destination, DownloadBound bound) : destination_(destination), bound_(bound) {}
  FileSink(int fd, DownloadBound bound) : target_(fd), bound_(bound) {}

  bool on_head(int status) override { return on_reply_head(status, std::nullopt); }
  bool on_reply_head(int status, std::optional<std::uint64_t> content_length) override {
    if (status == 401) {
      error_ = Error::auth_expired();
      return false;
    }
    if (status < 200 || status > 299) {
      error_ = Error(fmt::format("download failed: {}", status_text(status)));
      return false;
    }
    if (bound_.refuses(content_length)) {
      error_ = bound_.error();
      return false;
    }
    if (target_ >= 0) return true;
    auto fd = fs_util::create_file(destination_);
    if (!fd) {
      error_ = std::move(fd.error()).context(fmt::format("create download {}", destination_.string()));
      return false;
    }
    fd_.reset(*fd);
    return true;
  }

  std::expected<void, Error> on_body(std::string_view piece) override {
    if (bound_.passed_by(written_, piece.size())) return std::unexpected(bound_.error());
    DRIVE_TRY(fs_util::write_all(target_ >= 0 ? target_ : fd_.get(), piece));
    written_ += piece.size();
    return {};
  }

  // Closes the file it created; a failure to close is a failed flush.
  Result<void> finish() { return fd_.close(); }

  const std::optional<Error>& refusal() const { return error_; }

 private:
  std::filesystem::path destination_;
  int target_ = -1;  // the caller's descriptor, not owned
  fs_util::Fd fd_;
  DownloadBound bound_;
  std::uint64_t written_ = 0;
  std::optional<Error> error_;
};

// Sends a content download's request and reads its reply into `sink`.
Result<void> fetch_content(const http::Client& http, const http::Request& request, FileSink& sink) {
  DRIVE_TRY(http.send(request, sink));
  if (sink.refusal()) return std::unexpected(*sink.refusal());
  return sink.finish();
}

http::FormPart text_part(std::string name, std::string value) {
  http::FormPart part;
  part.name = std::move(name);
  part.value = std::move(value);
  return part;
}

// Makes the body of `r` the JSON object of two string fields, in this order.
void set_json_body(http::Request& r, std::string_view first_key, std::string_view first, std::string_view second_key,
                   std::string_view second) {
  std::string body = "{";
  json::append_json_string(body, first_key);
  body += ':';
  json::append_json_string(body, first);
  body += ',';
  json::append_json_string(body, second_key);
  body += ':';
  json::append_json_string(body, second);
  body += '}';
  r.body = std::move(body);
  r.body_content_type = "application/json";
}

}  // namespace

Result<std::string> content_endpoint(const DriveNode& node) {
  if (node.entity_type == "project_file") {
    if (!node.entity_id) return fail("missing file id");
    return fmt::format("files/{}/content", encode_path_segment(*node.entity_id));
  }
  if (node.entity_type == "company_media") {
    if (!node.entity_id) return fail("missing media id");
    return fmt::format("media/{}/content", encode_path_segment(*node.entity_id));
  }
  return fail("unsupported entity type");
}

ApiClient::ApiClient(std::string_view base_url, std::string api_token, std::string company_id, http::Settings settings,
                     ReplyLimits limits)
    : base_url_(without_trailing_slashes(base_url)),
      api_token_(std::move(api_token)),
      company_id_(std::move(company_id)),
      http_(std::make_shared<http::Client>(std::move(settings))),
      limits_(limits) {}

std::string ApiClient::drive_url(std::string_view endpoint) const {
  return company_endpoint(base_url_, company_id_, "drive", endpoint);
}

http::Request ApiClient::request(std::string method, std::string_view endpoint,
                                 const std::vector<std::pair<std::string, std::string>>& query) const {
  http::Request r;
  r.method = std::move(method);
  r.url = drive_url(endpoint);
  if (!query.empty()) r.url += "?" + encode_query(query);
  r.headers.emplace_back("Authorization", "Bearer " + api_token_);
  return r;
}

Result<ArrivedReply> ApiClient::envelope_reply(http::Request req, std::size_t limit,
                                               const std::function<void()>& meanwhile) const {
  EnvelopeSink sink(/*typed_statuses=*/true, limit);
  DRIVE_TRY(collect_envelope(*http_, req, sink, meanwhile));
  if (sink.status() == 401) return std::unexpected(Error::auth_expired());
  if (sink.status() == 404) return std::unexpected(Error::not_found());
  return ArrivedReply{sink.status(), sink.take_body()};
}

template <typename T>
Result<T> ApiClient::envelope_request(http::Request req, std::size_t limit) const {
  DRIVE_TRY_DECLARE(const ArrivedReply reply, envelope_reply(std::move(req), limit));
  return decode_api_reply<T>(reply.status, reply.body);
}

Result<DriveNode> ApiClient::resolve_path(std::string_view path) const {
  return envelope_request<DriveNode>(request("GET", "resolve", {{"path", std::string(path)}}), limits_.node);
}

Result<TreeResponse> ApiClient::tree_page(std::string_view folder_path, std::int64_t page) const {
  DRIVE_TRY_DECLARE(const ArrivedReply reply, tree_page_reply(folder_path, page));
  return read_tree_page(reply);
}

Result<ArrivedReply> ApiClient::tree_page_reply(std::string_view folder_path, std::int64_t page,
                                                const std::function<void()>& meanwhile) const {
  return envelope_reply(request("GET", "tree", {{"path", std::string(folder_path)}, {"page", std::to_string(page)}}),
                        limits_.page, meanwhile);
}

Result<TreeResponse> ApiClient::read_tree_page(const ArrivedReply& reply) {
  return decode_api_reply<TreeResponse>(reply.status, reply.body);
}

Result<ChangesResponse> ApiClient::changes_page(const std::optional<std::string>& cursor) const {
  std::vector<std::pair<std::string, std::string>> query{{"limit", "500"}};
  if (cursor) query.emplace_back("cursor", *cursor);
  return envelope_request<ChangesResponse>(request("GET", "changes", query), limits_.page);
}

Result<DriveNode> ApiClient::upload(const UploadRequest& upload) const {
  http::Request r = request("POST", "upload");
  r.limit = http::TimeLimit::StallThenTotal;
  r.form.push_back(text_part("path", upload.folder_path));
  r.form.push_back(text_part("name", upload.name));
  http::FormPart file;
  file.name = "file";
  file.file = upload.local_file;
  file.filename = upload.name;
  file.content_type = guess_content_type(upload.local_file);
  r.form.push_back(std::move(file));
  if (upload.replace_path) r.form.push_back(text_part("replace_path", *upload.replace_path));
  if (upload.if_match) r.form.push_back(text_part("if_match", *upload.if_match));
  return envelope_request<DriveNode>(std::move(r), limits_.node);
}

Result<DriveNode> ApiClient::create_folder(std::string_view parent_path, std::string_view name) const {
  http::Request r = request("POST", "folders");
  set_json_body(r, "name", name, "path", parent_path);
  return envelope_request<DriveNode>(std::move(r), limits_.node);
}

Result<DriveNode> ApiClient::move_node(std::string_view from_path, std::string_view to_path) const {
  http::Request r = request("PATCH", "nodes");
  set_json_body(r, "from_path", from_path, "to_path", to_path);
  return envelope_request<DriveNode>(std::move(r), limits_.node);
}

Result<void> ApiClient::delete_node(std::string_view path) const {
  EnvelopeSink sink(/*typed_statuses=*/false, limits_.deletion);
  DRIVE_TRY(collect_envelope(*http_, request("DELETE", "nodes", {{"path", std::string(path)}}), sink));
  DRIVE_TRY_DECLARE(auto envelope, parse_api_envelope<nlohmann::json>(utf8_lossy(sink.body())));
  if (!envelope.success) return std::unexpected(service_refusal(envelope.message.value_or("delete failed")));
  return {};
}

http::Request ApiClient::content_request(std::string_view url) const {
  http::Request r;
  r.method = "GET";
  r.url = std::string(url);
  r.headers.emplace_back("Authorization", "Bearer " + api_token_);
  r.limit = http::TimeLimit::Stall;
  return r;
}

Result<void> ApiClient::download_to_file(std::string_view url, const std::filesystem::path& destination,
                                         std::optional<std::int64_t> entry_size) const {
  FileSink sink(destination, DownloadBound::for_content(entry_size, limits_.unsized_content));
  Result<void> outcome = fetch_content(*http_, content_request(url), sink);
  if (!outcome) {
    // Whatever the download wrote, or found there, must not pass for content.
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
  }
  return outcome;
}

Result<void> ApiClient::download_to_fd(std::string_view url, int fd, std::optional<std::int64_t> entry_size) const {
  FileSink sink(fd, DownloadBound::for_content(entry_size, limits_.unsized_content));
  return fetch_content(*http_, content_request(url), sink);
}

}  // namespace drive_core::api
