/*
 * Gives the drive interface its defaults and its one real implementation, which forwards every
 * call to a shared engine. By default the try_ look-ups report nothing at hand, so the handler
 * falls back to the blocking forms, and a listing is built from the records list_folder gives.
 * engine_backend wraps an engine as that implementation, which holds the engine for as long as any
 * owner keeps the backend.
 */
#include "webdav/backend.hpp"

#include "sync/engine.hpp"
#include "webdav/local_only_store.hpp"

namespace drive_core::webdav {

// Always none: a backend without a cache makes the handler take the blocking stat_optional.
std::optional<Result<std::optional<api::DriveNode>>> DriveBackend::try_stat_optional(std::string_view) {
  return std::nullopt;
}

std::optional<Result<sync::FileContent>> DriveBackend::try_read_file(std::string_view) { return std::nullopt; }

// On success the records are moved into the listing, so no record is copied.
Result<api::NodeListing> DriveBackend::list_folder_listing(std::string_view path) {
  DRIVE_TRY_DECLARE(std::vector<api::DriveNode> nodes, list_folder(path));
  return api::NodeListing(std::move(nodes));
}

namespace {

// Each method calls the engine method of the same purpose; the backend adds no state of its own.
class EngineBackend final : public DriveBackend {
 public:
  explicit EngineBackend(std::shared_ptr<sync::DriveEngine> engine) : engine_(std::move(engine)) {}

  bool is_online() const override { return engine_->is_online(); }
  Result<api::DriveNode> stat_path(std::string_view path) override { return engine_->stat_path(path); }
  Result<std::optional<api::DriveNode>> stat_optional(std::string_view path) override {
    return engine_->stat_optional(path);
  }
  Result<std::vector<api::DriveNode>> list_folder(std::string_view path) override { return engine_->list_folder(path); }
  Result<api::NodeListing> list_folder_listing(std::string_view path) override {
    return engine_->list_folder_listing(path);
  }
  // The engine's read_file_content supplies the content together with the etag of its version.
  Result<sync::FileContent> read_file(std::string_view path) override { return engine_->read_file_content(path); }
  // Overridden so answers the engine's cache holds skip the blocking pool; try_stat_cached and
  // try_read_cached give none when the cache cannot answer.
  std::optional<Result<std::optional<api::DriveNode>>> try_stat_optional(std::string_view path) override {
    return engine_->try_stat_cached(path);
  }
  std::optional<Result<sync::FileContent>> try_read_file(std::string_view path) override {
    return engine_->try_read_cached(path);
  }
  Result<api::DriveNode> upload_file(std::string_view folder_path, const std::filesystem::path& local_file,
                                     std::optional<std::string> name, std::optional<std::string> replace_path,
                                     std::optional<std::string> if_match) override {
    // The optional texts, taken by value, are moved on, so no further copy is made here.
    return engine_->upload_file(folder_path, local_file, std::move(name), std::move(replace_path), std::move(if_match));
  }
  Result<api::DriveNode> create_folder(std::string_view parent_path, std::string_view name) override {
    return engine_->create_folder(parent_path, name);
  }
  Result<void> delete_path(std::string_view path) override { return engine_->delete_path(path); }
  Result<api::DriveNode> move_path(std::string_view from_path, std::string_view to_path) override {
    return engine_->move_path(from_path, to_path);
  }
  // Derived from the engine's content folder on every call rather than stored.
  std::filesystem::path local_only_root() const override { return webdav::local_only_root(engine_->content_dir()); }

 private:
  std::shared_ptr<sync::DriveEngine> engine_;
};

}  // namespace

// The engine pointer is moved in; a caller that still needs the engine keeps its own copy of the
// shared pointer.
std::shared_ptr<DriveBackend> engine_backend(std::shared_ptr<sync::DriveEngine> engine) {
  return std::make_shared<EngineBackend>(std::move(engine));
}

}  // namespace drive_core::webdav
