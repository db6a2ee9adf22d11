#pragma once
// One SlabSmith run: new and changed slabs of dbo.Slabs, page by page after
// the stored cursor, to the service, with the photos it asks for. Its URLs
// are "{base}/companies/{company}/slabsmith/{suffix}", its state file
// "slabsmith-{company}.json" (connectors/slab_connector.hpp).
//
// A connector is built for one run (or one connection test) and dropped at
// its end; only the cursor file outlives it. It reads the database with
// SELECT statements only. The cursor is saved after a page's "sync" call and
// all of that page's photo uploads succeeded, so a run that fails keeps the
// pages it completed and the next run sends the failed page again.
//
// Blocking: call from a thread that may block (a connector loop's thread or
// a command's worker). Not shared between threads. Nothing is logged.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/flat_record.hpp"
#include "connectors/photo_files.hpp"
#include "connectors/slab_connector.hpp"
#include "connectors/sync_reply.hpp"
#include "connectors/world.hpp"
#include "error.hpp"
#include "slabsmith/counts.hpp"
#include "slabsmith/cursor.hpp"
#include "slabsmith/run_plan.hpp"
#include "sqlserver/client.hpp"

namespace drive_core::slabsmith {

inline constexpr std::string_view kDefaultPhotoFolder = "C:\\SlabSmithData";

using connectors::ConnectorWorld;

class SlabSmithConnector : public connectors::SlabConnector {
 public:
  // As connectors::SlabConnector's; the photos-folder setting loses its
  // surrounding white space.
  SlabSmithConnector(std::string_view api_base_url, std::string api_token, std::string company_id,
                     std::string connection, std::string_view storage, const ConnectorWorld& world = {},
                     const sqlserver::Timeouts& sql_timeouts = {});

  Cursor load_cursor() const;
  Result<void> save_cursor(const Cursor& cursor) const;

  // One run. Every error ends it at once and comes back as it came (the
  // connection's chain, the SQL Server client's error, the unsupported
  // version, the line API's text, "read {photo}", the state file's error).
  Result<SlabSyncCounts> sync();

 private:
  // The photos folder: the setting, else the database's "Data Directory",
  // else the default.
  std::filesystem::path photo_folder(sqlserver::Connection& connection) const;
  // One page of slab records after the cursor, in row order.
  Result<std::vector<connectors::FlatRecord>> read_page(sqlserver::Connection& connection,
                                                        const std::string& page_query, const Cursor& after) const;
  // POST "sync" with the page; the reply's data as the connector reads it.
  Result<connectors::SlabSyncReply> send_page(const std::vector<connectors::FlatRecord>& records) const;
  Result<void> upload_photo(std::string_view slab_id, const connectors::FoundPhoto& photo) const;

  std::string storage_;
};

}  // namespace drive_core::slabsmith
