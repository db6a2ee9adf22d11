#pragma once
// What the WebDAV handler needs of the drive: the operations of the signed-in
// engine, behind a narrow interface so the handler can be tested against a
// fake as well as against the real engine over the fake cloud service.
//
// Every method may run on many threads at once. The try_ methods never
// wait (the handler calls them on its worker threads); every other method
// blocks its caller (the handler calls them through run_blocking).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/node_listing.hpp"
#include "api/records.hpp"
#include "error.hpp"
#include "sync/local_copy.hpp"

namespace drive_core::sync {
class DriveEngine;
}

namespace drive_core::webdav {

class DriveBackend {
 public:
  virtual ~DriveBackend() = default;

  virtual bool is_online() const = 0;
  virtual Result<api::DriveNode> stat_path(std::string_view path) = 0;
  virtual Result<std::optional<api::DriveNode>> stat_optional(std::string_view path) = 0;
  virtual Result<std::vector<api::DriveNode>> list_folder(std::string_view path) = 0;
  // list_folder as a listing of views (see api/node_listing.hpp). Unless
  // overridden, the records list_folder gives.
  virtual Result<api::NodeListing> list_folder_listing(std::string_view path);
  // The content with the etag of the version it holds.
  virtual Result<sync::FileContent> read_file(std::string_view path) = 0;
  // stat_optional and read_file when the answer is at hand without
  // waiting (a look-up in the offline cache); none when it is not, and the
  // blocking form gives the answer. Unless overridden, always none.
  virtual std::optional<Result<std::optional<api::DriveNode>>> try_stat_optional(std::string_view path);
  virtual std::optional<Result<sync::FileContent>> try_read_file(std::string_view path);
  virtual Result<api::DriveNode> upload_file(std::string_view folder_path, const std::filesystem::path& local_file,
                                             std::optional<std::string> name, std::optional<std::string> replace_path,
                                             std::optional<std::string> if_match) = 0;
  virtual Result<api::DriveNode> create_folder(std::string_view parent_path, std::string_view name) = 0;
  virtual Result<void> delete_path(std::string_view path) = 0;
  virtual Result<api::DriveNode> move_path(std::string_view from_path, std::string_view to_path) = 0;
  // The folder that keeps the local-only files written through the drive.
  virtual std::filesystem::path local_only_root() const = 0;
};

// The real drive: forwards to the engine, which it shares.
std::shared_ptr<DriveBackend> engine_backend(std::shared_ptr<sync::DriveEngine> engine);

}  // namespace drive_core::webdav
