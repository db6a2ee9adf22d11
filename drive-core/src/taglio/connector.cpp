#include "taglio/connector.hpp"

#include <unordered_set>
#include <vector>

#include "api/url.hpp"
#include "config.hpp"
#include "connectors/cells.hpp"
#include "connectors/connection_check.hpp"
#include "connectors/line_api.hpp"
#include "connectors/photo_upload.hpp"
#include "connectors/state_file.hpp"
#include "connectors/sync_reply.hpp"
#include "taglio/pending.hpp"
#include "taglio/query.hpp"
#include "taglio/sent_text.hpp"

namespace drive_core::taglio {
namespace {

Result<std::vector<std::vector<Cell>>> all_rows(sqlserver::RowStream& rows) {
  std::vector<std::vector<Cell>> cells;
  sqlserver::Row row;
  while (true) {
    bool more = false;
    DRIVE_TRY_ASSIGN(more, rows.next(row));
    if (!more) break;
    connectors::cells_of(row, cells.emplace_back());
  }
  return cells;
}

// The changed slabs' file beside the state file, or in the temporary
// folder when the company has no state file (its first save fails).
Result<PendingSlabs> create_pending(const std::optional<std::filesystem::path>& state_path) {
  std::filesystem::path near =
      state_path ? *state_path : std::filesystem::temp_directory_path() / "taglio-pending";
  if (near.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(near.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec.value()));
  }
  return PendingSlabs::create(near);
}

}  // namespace

NameMap read_lookup_table(sqlserver::Connection& connection, std::string_view table, std::string_view key_column) {
  NameMap names;
  auto rows = connection.query("SELECT * FROM " + std::string(table));
  if (!rows) return names;
  auto cells = all_rows(*rows);
  if (!cells) return names;
  std::vector<std::string> column_names;
  for (const sqlserver::Column& column : rows->columns()) column_names.push_back(column.name);
  add_lookup_rows(names, column_names, *cells, key_column);
  return names;
}

TaglioConnector::TaglioConnector(std::string_view api_base_url, std::string api_token, std::string company_id,
                                 std::string connection, ConnectorWorld world)
    : base_url_(api::without_trailing_slashes(api_base_url)),
      api_token_(std::move(api_token)),
      company_id_(std::move(company_id)),
      connection_(std::move(connection)),
      state_path_(connectors::state_file_path(world.paths, "taglio", company_id_)),
      sql_timeouts_(world.sql_timeouts),
      http_([&world] {
        http::Settings settings = connectors::line_api_settings(connectors::kSlabLineTimeout);
        settings.ca_file = world.ca_file;
        return settings;
      }()) {}

std::string TaglioConnector::endpoint(std::string_view suffix) const {
  return api::company_endpoint(base_url_, company_id_, "slab-inventory", suffix);
}

Sent TaglioConnector::load_sent() const { return taglio::load_sent(state_path_); }

Result<void> TaglioConnector::save_sent(const Sent& sent) const { return taglio::save_sent(state_path_, sent); }

Result<InventorySyncCounts> TaglioConnector::sync() {
  DRIVE_TRY(connectors::check_state_file_path(state_path_));
  InventorySyncCounts counts;
  // Made at the first changed slab: a run without changes writes nothing.
  std::optional<PendingSlabs> pending;
  Sent sent;
  {
    std::unique_ptr<sqlserver::Connection> connection;
    DRIVE_TRY_ASSIGN(connection, sqlserver::connect_sql_server(connection_, sql_timeouts_));
    const NameMap categories = read_lookup_table(*connection, kCategoryTable, kCategoryKey);
    const NameMap colors = read_lookup_table(*connection, kColorTable, kColorKey);

    auto rows = connection->query(slab_query());
    if (!rows) return fail(std::move(rows.error()).context("read dbo.Magazzino"));
    // The stored hashes are only compared while the rows arrive; nothing is
    // sent before the last row is in.
    sent = load_sent();
    sqlserver::Row row;
    std::vector<Cell> cells;
    while (true) {
      bool more = false;
      DRIVE_TRY_ASSIGN(more, rows->next(row));
      if (!more) break;
      connectors::cells_of(row, cells);
      std::optional<SlabRecord> slab = taglio_row_to_record(categories, colors, cells);
      if (!slab) continue;
      ++counts.slabs;
      std::optional<ChangedSlab> changed = filter_changed_slab(sent.hashes, std::move(*slab));
      if (!changed) continue;
      if (!pending) {
        auto created = create_pending(state_path_);
        if (!created) return fail(std::move(created.error()));
        pending.emplace(std::move(*created));
      }
      DRIVE_TRY(pending->add(PendingSlab{*changed->slab.record.text("code"), std::move(changed->hash),
                                         std::move(changed->text),
                                         std::move(changed->slab.photo_folder)}));
    }
  }  // the connection closes here, before any upload
  if (!pending) return counts;

  // The loaded hashes were only needed to find the changes; from here on the
  // state is kept as the file's ready text.
  SentText saved(sent);
  sent = {};
  for (std::size_t begin = 0; begin < pending->size(); begin += kBatchSize) {
    const std::size_t end = std::min(pending->size(), begin + kBatchSize);
    std::vector<PendingSlab> batch;
    DRIVE_TRY_ASSIGN(batch, pending->read(begin, end));
    http::Request request;
    request.method = "POST";
    request.url = endpoint("sync");
    request.body_content_type = "application/json";
    std::string body = "{\"slabs\":[";
    for (const PendingSlab& slab : batch) {
      if (&slab != &batch.front()) body.push_back(',');
      body.append(slab.record_text);
    }
    body.append("]}");
    request.body = std::move(body);
    nlohmann::json data;
    DRIVE_TRY_ASSIGN(data, connectors::call_line_api(http_, connectors::kSlabInventoryLabel, api_token_,
                                                     std::move(request)));
    counts.sent += end - begin;
    const connectors::SlabSyncReply reply = connectors::read_sync_reply(data);
    counts.upserted += reply.upserted;
    counts.skipped += reply.skipped;
    const std::unordered_set<std::string> wanted(reply.needs_image.begin(), reply.needs_image.end());

    for (PendingSlab& slab : batch) {
      if (wanted.contains(slab.code)) {
        std::optional<std::filesystem::path> photo;
        if (slab.photo_folder) photo = find_taglio_photo(*slab.photo_folder, slab.code);
        if (!photo) {
          ++counts.photos_missing;
        } else {
          Result<void> uploaded = [&]() -> Result<void> {
            auto part = connectors::photo_part(*photo);
            if (!part) return fail(std::move(part.error()));
            http::Request upload;
            upload.method = "POST";
            upload.url = endpoint("image");
            upload.form.push_back(http::FormPart{.name = "code", .value = slab.code});
            upload.form.push_back(std::move(*part));
            DRIVE_TRY(connectors::call_line_api(http_, connectors::kSlabInventoryLabel, api_token_,
                                                std::move(upload)));
            return {};
          }();
          if (!uploaded) {
            // Keep what this run got through: the slabs before this one.
            DRIVE_TRY(connectors::write_state_file(state_path_, saved.text()));
            return fail(std::move(uploaded.error()));
          }
          ++counts.photos_sent;
        }
      }
      saved.record(slab.code, slab.hash);
    }
    DRIVE_TRY(connectors::write_state_file(state_path_, saved.text()));
  }
  return counts;
}

Result<std::string> test_taglio(std::string_view connection, const sqlserver::Timeouts& timeouts) {
  return connectors::check_slab_connection(connection, default_taglio_connection(), kSlabCountQuery,
                                           connectors::kSlabInventoryLabel, timeouts);
}

}  // namespace drive_core::taglio
