/*
 * Runs one Slab Inventory pass for a company. read_changed opens a connection, reads the category
 * and color name tables, then streams every slab row, hashing each record against the saved state
 * and spooling the changed ones into a PendingSlabs file that is made only at the first change.
 * sync reads that file back one batch range at a time, posts each batch and uploads the photos the
 * reply names. It records each handled slab's code and hash in a SentText whose text is saved
 * after every batch. The connection is a local of read_changed, so it is closed before sync's
 * first post.
 */
#include "taglio/connector.hpp"

#include <vector>

#include "config.hpp"
#include "connectors/cells.hpp"
#include "connectors/connection_check.hpp"
#include "connectors/line_api.hpp"
#include "connectors/requests.hpp"
#include "connectors/run_plan.hpp"
#include "connectors/state_file.hpp"
#include "connectors/sync_reply.hpp"
#include "taglio/pending.hpp"
#include "taglio/query.hpp"
#include "taglio/sent_text.hpp"

namespace drive_core::taglio {
namespace {

// The names SlabConnector builds its state file prefix, URL segment and label from.
constexpr connectors::SlabConnectorNames kSlabInventoryNames{
    .state_prefix = "taglio", .endpoint_segment = "slab-inventory", .label = connectors::kSlabInventoryLabel};

// Used only for the small name tables, not the slab stream: each row is copied into memory, and
// the first row error is returned.
Result<std::vector<std::vector<Cell>>> all_rows(sqlserver::RowStream& rows) {
  std::vector<std::vector<Cell>> all;
  DRIVE_TRY(connectors::for_each_row(rows, [&all](std::vector<Cell>& cells) -> Result<void> {
    all.push_back(cells);
    return {};
  }));
  return all;
}

// The changed slabs' file beside the state file, or in the temporary
// folder when the company has no state file (its first save fails).
Result<PendingSlabs> create_pending(const std::optional<std::filesystem::path>& state_path) {
  // PendingSlabs::create names its own file beside `near`, so only `near`'s parent has to exist:
  // the state file's folder, or the temporary folder when there is no state path.
  std::filesystem::path near = state_path ? *state_path : std::filesystem::temp_directory_path() / "taglio-pending";
  if (near.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(near.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec.value()));
  }
  return PendingSlabs::create(near);
}

}  // namespace

// Any failure gives the empty map, so a missing or unreadable name table leaves every slab's
// category or color null rather than failing the run. The column names are taken from the stream
// after its rows are read, and the key column is matched without regard to ASCII case.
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
                                 std::string connection, const ConnectorWorld& world,
                                 const sqlserver::Timeouts& sql_timeouts)
    : SlabConnector(kSlabInventoryNames, api_base_url, std::move(api_token), std::move(company_id),
                    std::move(connection), world, sql_timeouts) {}

Sent TaglioConnector::load_sent() const { return taglio::load_sent(state_path()); }

Result<void> TaglioConnector::save_sent(const Sent& sent) const { return taglio::save_sent(state_path(), sent); }

Result<TaglioConnector::Changes> TaglioConnector::read_changed(InventorySyncCounts& counts) const {
  Changes changes;
  DRIVE_TRY_DECLARE(std::unique_ptr<sqlserver::Connection> connection, connect());
  // Both maps are complete before the slab statement starts, because each slab's category and
  // color are looked up as its row arrives.
  const NameMap categories = read_lookup_table(*connection, kCategoryTable, kCategoryKey);
  const NameMap colors = read_lookup_table(*connection, kColorTable, kColorKey);

  auto rows = connection->query(slab_query());
  if (!rows) return fail(std::move(rows.error()).context("read dbo.Magazzino"));
  // The stored hashes are only compared while the rows arrive; nothing is
  // sent before the last row is in.
  changes.sent = load_sent();
  // Rows without a code are dropped uncounted; counts.slabs counts every other row, changed or
  // not.
  DRIVE_TRY(connectors::for_each_row(*rows, [&](const std::vector<Cell>& cells) -> Result<void> {
    std::optional<SlabRecord> slab = taglio_row_to_record(categories, colors, cells);
    if (!slab) return {};
    ++counts.slabs;
    std::optional<ChangedSlab> changed = filter_changed_slab(changes.sent.hashes, std::move(*slab));
    if (!changed) return {};
    // Made at the first change only, so a run where every hash matches creates no file and sync
    // returns before writing anything.
    if (!changes.pending) {
      DRIVE_TRY_DECLARE(auto created, create_pending(state_path()));
      changes.pending.emplace(std::move(created));
    }
    // The code is present here: taglio_row_to_record drops rows without one.
    return changes.pending->add(PendingSlab{*changed->slab.record.text("code"), std::move(changed->hash),
                                            std::move(changed->text), std::move(changed->slab.photo_folder)});
  }));
  return changes;
}

Result<connectors::SlabSyncReply> TaglioConnector::send_batch(std::vector<std::string> record_texts) const {
  std::string body = connectors::sync_body_of_texts(record_texts);
  record_texts = {};  // held once, in the body, while the batch is sent
  return post_sync(std::move(body));
}

// Without a photo folder the default-constructed search stands, which counts as Missing unless it
// reports a refused link.
Result<TaglioConnector::PhotoOutcome> TaglioConnector::send_photo(const PendingSlab& slab) const {
  connectors::PhotoSearch found;
  if (slab.photo_folder) found = find_taglio_photo(*slab.photo_folder, slab.code);
  if (!found.photo) return found.link_refused ? PhotoOutcome::Refused : PhotoOutcome::Missing;
  DRIVE_TRY(post_photo("image", {http::FormPart{.name = "code", .value = slab.code}}, *found.photo));
  return PhotoOutcome::Sent;
}

Result<InventorySyncCounts> TaglioConnector::sync() {
  // Checked first, so an unusable state path fails the run before the database is read.
  DRIVE_TRY(connectors::check_state_file_path(state_path()));
  InventorySyncCounts counts;
  DRIVE_TRY_DECLARE(auto read, read_changed(counts));
  Changes& changes = read;
  if (!changes.pending) return counts;  // nothing changed: nothing sent, nothing written
  PendingSlabs& pending = *changes.pending;

  // The loaded hashes were only needed to find the changes; from here on the
  // state is kept as the file's ready text.
  SentText saved(changes.sent);
  // Once the SentText holds the state, the hash map is cleared to free its memory during the
  // uploads.
  changes.sent = {};
  // Saved after every accepted batch; flushed to disk in groups and at the
  // run's end, however it ends.
  connectors::StateFileSaver saver(state_path());
  for (const connectors::Batch& range : connectors::plan_batches(pending.size(), kBatchSize)) {
    // Only this range's records are read back from the file, so memory holds one batch at a time.
    DRIVE_TRY_DECLARE(std::vector<PendingSlab> batch, pending.read(range.begin, range.end));
    std::vector<std::string> codes;
    std::vector<std::string> texts;
    for (PendingSlab& slab : batch) {
      codes.push_back(slab.code);
      texts.push_back(std::move(slab.record_text));
    }
    // A failed post ends the run before anything of this batch is recorded; earlier batches were
    // already saved, so a later run resends this batch and the ones after it.
    DRIVE_TRY_DECLARE(connectors::SlabSyncReply reply, send_batch(std::move(texts)));
    add_accepted_batch(counts, range.size(), reply);

    // Aligned by index with `batch`, since `codes` was built in the batch's order; wanted[i] is
    // true when batch[i]'s code appears in the reply's needs_image.
    const std::vector<bool> wanted = connectors::named_in_reply(codes, reply.needs_image);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (wanted[i]) {
        Result<PhotoOutcome> sent = send_photo(batch[i]);
        if (!sent) {
          // Keep what this run got through: the slabs before this one.
          return fail(connectors::upload_failure_error(std::move(sent.error()), saver.save(saved.text())));
        }
        switch (*sent) {
          case PhotoOutcome::Sent: ++counts.photos_sent; break;
          case PhotoOutcome::Missing: ++counts.photos_missing; break;
          case PhotoOutcome::Refused: ++counts.photos_refused; break;
        }
      }
      // Recorded whatever the photo outcome, so a slab whose photo was missing or refused is not
      // resent until its record changes.
      saved.record(batch[i].code, batch[i].hash);
    }
    DRIVE_TRY(saver.save(saved.text()));
  }
  // Flushes whatever the grouped saves have not yet put on disk.
  DRIVE_TRY(saver.finish());
  return counts;
}

}  // namespace drive_core::taglio
