#include "connectors/state_file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "plain_name.hpp"

namespace drive_core::connectors {

std::optional<std::filesystem::path> state_file_path(const Paths& paths, std::string_view prefix,
                                                     std::string_view company_id) {
  if (!is_plain_component(company_id)) return std::nullopt;
  return paths.data_dir() / fmt::format("{}-{}.json", prefix, company_id);
}

Result<void> check_state_file_path(const std::optional<std::filesystem::path>& path) {
  if (!path) return fail(Error(ErrorKind::Io, "the company id is not a valid file name"));
  return {};
}

Result<void> write_state_file(const std::optional<std::filesystem::path>& path, std::string_view bytes) {
  DRIVE_TRY(check_state_file_path(path));
  if (path->has_parent_path()) DRIVE_TRY(fs_util::create_private_dirs(path->parent_path()));
  return fs_util::write_file_replacing(*path, bytes);
}

std::optional<std::string> read_state_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  const std::string name = path->filename().string();
  fs_util::remove_orphans(path->has_parent_path() ? path->parent_path() : std::filesystem::path("."),
                          [&name](std::string_view file) { return fs_util::is_replacement_temp_name(file, name); });
  // Only a regular file is read: a FIFO or device in its place must not
  // block a run.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  auto bytes = fs_util::read_file(*path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace drive_core::connectors
