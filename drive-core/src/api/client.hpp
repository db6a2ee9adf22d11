#pragma once
// The client of the cloud API's drive endpoints, one per signed-in session.
//
// Immutable after construction and shared (std::shared_ptr) by the engine,
// the WebDAV server and the shell's tasks; every method may run on any
// thread at the same time, each blocking its caller. Requests reuse the
// session's pooled connections. Nothing here logs or retries; the token
// never appears in an error.
//
// Failures: a 401 is AuthExpired and a 404 NotFound for envelope requests,
// decided from the status before the body is read; transport failures are
// the HTTP client's errors (kind Http or Timeout) without context of ours,
// and a body that breaks off after the head carries "read API response".
// An envelope reply is read whole into memory, so each kind has a bound: a
// reply longer than it (announced, or as it arrives) ends the request with
// "read API response" over a TooLarge error, "API reply larger than {}
// bytes"; the time-outs stay as they are. A content download is bounded by
// its entry's size (see download_to_file and api/download_bound.hpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/download_bound.hpp"
#include "api/http_client.hpp"
#include "api/records.hpp"
#include "error.hpp"

namespace drive_core::api {

// The bounds of the envelope replies, well above the largest real ones. A
// page of the tree or the change feed holds at most 500 entries; even with
// long names (255-character names in 2,000-character paths, every character
// written as a \u escape) it is under 7 MiB.
inline constexpr std::size_t kMaxPageReplyBytes = 32 << 20;
// One entry (resolve, upload, create folder, move): 14 KiB at most so.
inline constexpr std::size_t kMaxNodeReplyBytes = 1 << 20;
// The reply to a delete, whose data is not read but may list what went.
inline constexpr std::size_t kMaxDeleteReplyBytes = kMaxPageReplyBytes;

// The bound of each kind of reply, in bytes (tests use small ones).
struct ReplyLimits {
  std::size_t page = kMaxPageReplyBytes;                    // tree, changes
  std::size_t node = kMaxNodeReplyBytes;                    // resolve, upload, folders, nodes
  std::size_t deletion = kMaxDeleteReplyBytes;              // DELETE nodes
  std::uint64_t unsized_content = kMaxUnsizedContentBytes;  // content of an entry without a size
};

// The endpoint of a file's content below the drive URL: "files/{id}/content"
// for "project_file", "media/{id}/content" for "company_media" (the id
// percent-encoded as one path segment). Errors, before any request:
// "missing file id", "missing media id", "unsupported entity type".
Result<std::string> content_endpoint(const DriveNode& node);

// An envelope reply as it arrived, before it is read: kept whole so that
// its reading can wait. The offline copy's scan reads a leaf's page only
// once the next folder's request is out, in the wait for that answer.
struct ArrivedReply {
  int status = 0;
  std::string body;
};

struct UploadRequest {
  std::string folder_path{};  // the drive folder that receives the file
  std::filesystem::path local_file{};
  std::string name{};  // the file's name in the drive, also the part's file name
  std::optional<std::string> replace_path{};
  std::optional<std::string> if_match{};
};

class ApiClient {
 public:
  // Trims every trailing "/" off the base URL. Throws std::runtime_error
  // ("http client") only when the HTTP client cannot be built at all.
  ApiClient(std::string_view base_url, std::string api_token, std::string company_id, http::Settings settings = {},
            ReplyLimits limits = {});

  const std::string& base_url() const { return base_url_; }
  const std::string& company_id() const { return company_id_; }

  // "{base_url}/companies/{company_id}/drive/{endpoint}", the company id
  // percent-encoded as one path segment; the endpoint is inserted as given.
  std::string drive_url(std::string_view endpoint) const;

  // GET "resolve" ?path=
  Result<DriveNode> resolve_path(std::string_view path) const;
  // GET "tree" ?path=&page=
  Result<TreeResponse> tree_page(std::string_view folder_path, std::int64_t page) const;
  // tree_page() in two steps: the request, which fails as tree_page() does
  // before the body is read (401, 404, transport, bound), and the reading
  // of its reply (pure, any thread), with tree_page()'s answer. Given a
  // `meanwhile`, the request is an overlapped send: it runs once on the
  // calling thread while the answer is on its way
  // (http::Client::send_overlapped()), which is where the scan reads the
  // page before, with no thread of its own.
  Result<ArrivedReply> tree_page_reply(std::string_view folder_path, std::int64_t page,
                                       const std::function<void()>& meanwhile = {}) const;
  static Result<TreeResponse> read_tree_page(const ArrivedReply& reply);
  // GET "changes" ?limit=500[&cursor=]
  Result<ChangesResponse> changes_page(const std::optional<std::string>& cursor) const;
  // POST "upload": multipart "path", "name", "file", then "replace_path" and
  // "if_match" only when given. The local file is only read. The body fails
  // after the stall time-out without progress; once it is sent, the reply
  // has the total time-out of every other reply (kind Timeout).
  Result<DriveNode> upload(const UploadRequest& request) const;
  // POST "folders" {"name","path"}
  Result<DriveNode> create_folder(std::string_view parent_path, std::string_view name) const;
  // PATCH "nodes" {"from_path","to_path"}
  Result<DriveNode> move_node(std::string_view from_path, std::string_view to_path) const;
  // DELETE "nodes" ?path=. The status is not examined: the body must be an
  // envelope (else the JSON reader's error); "success" false fails with its
  // message or "delete failed". Never AuthExpired or NotFound.
  Result<void> delete_node(std::string_view path) const;

  // Streams the content at `url` into `destination`, created or truncated.
  // 401 is AuthExpired; any other status outside 2xx is
  // "download failed: {status}" and its body is not read. A download that
  // fails for any reason leaves no file at `destination`, even one that was
  // there before. Fails after the stall time-out without progress.
  // `entry_size` is the file entry's "size": the body may hold that many
  // bytes and no more (an entry without one, or with a negative one, gets
  // ReplyLimits::unsized_content). A longer body fails with kind TooLarge,
  // "download longer than the entry's {} bytes" ("download larger than {}
  // bytes" without a size): one whose Content-Length says so before a byte
  // is written, any other once it arrives, so the file never holds more.
  Result<void> download_to_file(std::string_view url, const std::filesystem::path& destination,
                                std::optional<std::int64_t> entry_size) const;
  // download_to_file() into `fd`, an empty file open for writing that the
  // caller owns: on failure it may hold part of the body, within the bound,
  // and the caller discards it.
  Result<void> download_to_fd(std::string_view url, int fd, std::optional<std::int64_t> entry_size) const;

 private:
  // Sends the request and reads its envelope reply of at most `limit` bytes.
  template <typename T>
  Result<T> envelope_request(http::Request request, std::size_t limit) const;
  // Sends the request and collects its envelope reply, unread.
  Result<ArrivedReply> envelope_reply(http::Request request, std::size_t limit,
                                      const std::function<void()>& meanwhile = {}) const;
  // The GET of a content download at `url`.
  http::Request content_request(std::string_view url) const;
  http::Request request(std::string method, std::string_view endpoint,
                        const std::vector<std::pair<std::string, std::string>>& query = {}) const;

  std::string base_url_;
  std::string api_token_;
  std::string company_id_;
  std::shared_ptr<http::Client> http_;
  ReplyLimits limits_;
};

}  // namespace drive_core::api
