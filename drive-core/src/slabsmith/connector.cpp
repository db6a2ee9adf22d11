/*
 * Runs one SlabSmith sync. It connects, reads the table's column names to build the select list,
 * finds the photos folder, then loops over pages from the stored cursor. Each page is read into
 * flat records and posted to the service, and the photos the reply asks for are uploaded. Only
 * then does after_page decide whether the cursor moves, is saved and whether paging goes on. The
 * SlabConnector base supplies the connection, state path, request posting and page parameters.
 */
#include "slabsmith/connector.hpp"

#include <vector>

#include "api/url.hpp"
#include "config.hpp"
#include "connectors/cells.hpp"
#include "connectors/connection_check.hpp"
#include "connectors/line_api.hpp"
#include "connectors/photo_files.hpp"
#include "connectors/requests.hpp"
#include "connectors/state_file.hpp"
#include "connectors/sync_reply.hpp"
#include "slabsmith/column_map.hpp"
#include "slabsmith/photo.hpp"
#include "slabsmith/run_plan.hpp"
#include "slabsmith/slab_record.hpp"
#include "text.hpp"

namespace drive_core::slabsmith {
namespace {

using connectors::Cell;
using connectors::FlatRecord;

constexpr connectors::SlabConnectorNames kSlabSmithNames{
    .state_prefix = "slabsmith", .endpoint_segment = "slabsmith", .label = connectors::kSlabSmithLabel};

// The first column of every row that holds a text.
Result<std::vector<std::string>> column_names(sqlserver::Connection& connection) {
  // Empty rows and non-text cells are skipped rather than failing the read.
  std::vector<std::string> names;
  DRIVE_TRY_DECLARE(auto rows, connection.query(kColumnQuery));
  sqlserver::Row row;
  while (true) {
    DRIVE_TRY_DECLARE(bool more, rows.next(row));
    if (!more) break;
    if (!row.empty()) {
      if (const std::string* name = connectors::text_cell(row[0])) names.push_back(*name);
    }
  }
  return names;
}

}  // namespace

SlabSmithConnector::SlabSmithConnector(std::string_view api_base_url, std::string api_token, std::string company_id,
                                       std::string connection, std::string_view storage, const ConnectorWorld& world,
                                       const sqlserver::Timeouts& sql_timeouts)
    : SlabConnector(kSlabSmithNames, api_base_url, std::move(api_token), std::move(company_id), std::move(connection),
                    world, sql_timeouts),
      storage_(trim_white_space(storage)) {}

Cursor SlabSmithConnector::load_cursor() const { return slabsmith::load_cursor(state_path()); }

Result<void> SlabSmithConnector::save_cursor(const Cursor& cursor) const {
  return slabsmith::save_cursor(state_path(), cursor);
}

std::filesystem::path SlabSmithConnector::photo_folder(sqlserver::Connection& connection) const {
  // A non-empty setting wins, and the database is then not queried at all.
  std::string chosen = storage_;
  if (chosen.empty()) {
    // A failing statement, no row, NULL, another type or blank text all
    // fall back to the default folder.
    if (auto rows = connection.query(kPhotoFolderQuery)) {
      sqlserver::Row row;
      auto more = rows->next(row);
      if (more && *more && !row.empty()) {
        if (const std::string* value = connectors::text_cell(row[0])) chosen = trim_white_space(*value);
      }
    }
  }
  if (chosen.empty()) chosen = kDefaultPhotoFolder;
  return connectors::windows_path(trim_white_space(chosen));
}

Result<void> SlabSmithConnector::upload_photo(std::string_view slab_id, const connectors::FoundPhoto& photo) const {
  return post_photo("slabs/" + api::encode_path_segment(slab_id) + "/image", {}, photo);
}

Result<std::vector<FlatRecord>> SlabSmithConnector::read_page(sqlserver::Connection& connection,
                                                              const std::string& page_query,
                                                              const Cursor& after) const {
  std::vector<FlatRecord> records;
  DRIVE_TRY_DECLARE(auto rows, connection.query(page_query, page_params(after)));
  // Each row becomes one record in row order; an error from for_each_row ends the read, and the
  // records gathered so far are dropped.
  DRIVE_TRY(connectors::for_each_row(rows, [&records](const std::vector<Cell>& cells) -> Result<void> {
    records.push_back(slab_row_to_json(cells));
    return {};
  }));
  return records;
}

Result<connectors::SlabSyncReply> SlabSmithConnector::send_page(const std::vector<FlatRecord>& records) const {
  // sync_body takes pointers, so the page's records are referenced rather than rebuilt.
  std::vector<const FlatRecord*> page_records;
  page_records.reserve(records.size());
  for (const FlatRecord& record : records) page_records.push_back(&record);
  return post_sync(connectors::sync_body(page_records));
}

Result<SlabSyncCounts> SlabSmithConnector::sync() {
  // The state path is checked before connecting, so a bad state location fails the run without
  // touching the database.
  DRIVE_TRY(connectors::check_state_file_path(state_path()));
  DRIVE_TRY_DECLARE(std::unique_ptr<sqlserver::Connection> connection, connect());

  DRIVE_TRY_DECLARE(std::vector<std::string> names, column_names(*connection));
  DRIVE_TRY_DECLARE(std::string select_list, build_slab_select_list(names));
  // Resolved once per run, before any page; this step never fails the run.
  const std::filesystem::path photos = photo_folder(*connection);

  // A missing, unreadable or unusable cursor file gives an empty cursor, which starts at the
  // oldest slab.
  Cursor cursor = load_cursor();
  SlabSyncCounts counts;
  const std::string page_query = slab_page_query(select_list);
  // At most kMaxPages pages per run; slabs beyond them wait for a later run, which starts at the
  // saved cursor.
  for (int page = 0; page < kMaxPages; ++page) {
    DRIVE_TRY_DECLARE(std::vector<FlatRecord> records, read_page(*connection, page_query, cursor));
    if (records.empty()) break;
    counts.slabs_read += records.size();

    DRIVE_TRY_DECLARE(connectors::SlabSyncReply reply, send_page(records));
    counts.upserted += reply.upserted;
    counts.skipped += reply.skipped;
    for (const std::string& slab_id : reply.needs_image) {
      connectors::PhotoSearch found = find_slabsmith_photo(photos, slab_id);
      // A photo that is missing, or refused because a link stood in its place, is only counted; an
      // upload error, in contrast, ends the run.
      if (!found.photo) {
        ++(found.link_refused ? counts.photos_refused : counts.photos_missing);
        continue;
      }
      DRIVE_TRY(upload_photo(slab_id, *found.photo));
      ++counts.photos_sent;
    }

    // after_page weighs the current cursor against the page's last slab and the page size and
    // number, and reports whether to save, whether to go on and why a run stopped.
    PageEnd end = after_page(cursor, cursor_of(records.back()), records.size(), page);
    counts.stop = end.stop;
    if (end.save) {
      cursor = std::move(*end.save);
      // The next page reads after the same cursor that was just written.
      DRIVE_TRY(save_cursor(cursor));
    }
    if (!end.next_page) break;
  }
  return counts;
}

}  // namespace drive_core::slabsmith
