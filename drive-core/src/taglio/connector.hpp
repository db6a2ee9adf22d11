#pragma once
// One Slab Inventory run: every slab of dbo.Magazzino is read and hashed,
// the slabs whose record changed since the service last accepted them go out
// in batches of 200, and the photos the service asks for follow. Its URLs
// are "{base}/companies/{company}/slab-inventory/{suffix}", its state file
// "taglio-{company}.json" (connectors/slab_connector.hpp).
//
// The database is read with SELECT statements only, in one pass, and the
// connection is closed before the first upload. The changed slabs (record
// text, hash and photo folder) wait in a temporary file beside the state
// file until their batch goes out (taglio/pending.hpp), so memory holds one
// batch, not every change. The sent hashes are saved after every accepted
// batch, and before a run ends on a photo failure with the hashes of the
// slabs handled so far; the file's text is kept ready between saves
// (taglio/sent_text.hpp). Each save replaces the file whole and atomically;
// the flushes to disk are grouped, at the latest at the run's end
// (connectors::StateFileSaver).
//
// Blocking: call from a thread that may block. Not shared between threads.
// Nothing is logged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/slab_connector.hpp"
#include "connectors/sync_reply.hpp"
#include "connectors/world.hpp"
#include "error.hpp"
#include "sqlserver/client.hpp"
#include "taglio/counts.hpp"
#include "taglio/pending.hpp"
#include "taglio/record.hpp"
#include "taglio/sent.hpp"

namespace drive_core::taglio {

inline constexpr std::size_t kBatchSize = 200;

using connectors::ConnectorWorld;

// Reads a name table with "SELECT * FROM {table}"; a table that cannot be
// read, in any way, gives the empty map.
NameMap read_lookup_table(sqlserver::Connection& connection, std::string_view table, std::string_view key_column);

class TaglioConnector : public connectors::SlabConnector {
 public:
  // As connectors::SlabConnector's.
  TaglioConnector(std::string_view api_base_url, std::string api_token, std::string company_id, std::string connection,
                  const ConnectorWorld& world = {}, const sqlserver::Timeouts& sql_timeouts = {});

  Sent load_sent() const;
  Result<void> save_sent(const Sent& sent) const;

  // One run. Errors: the connection's chain; "read dbo.Magazzino" over the
  // client's error when the slab statement cannot start; the client's error
  // alone when rows fail to arrive; the line API's text; "read {photo}";
  // the state file's error.
  Result<InventorySyncCounts> sync();

 private:
  // What the database read of a run found.
  struct Changes {
    Sent sent;                            // the stored hashes, loaded once
    std::optional<PendingSlabs> pending;  // the changed slabs; none when nothing changed
  };
  // Reads every slab, counting them in `counts`, and keeps the changed
  // ones (made at the first one, so a run without changes writes nothing).
  // The connection is closed when this returns, before any upload.
  Result<Changes> read_changed(InventorySyncCounts& counts) const;
  // POST "sync" with the batch's record texts; the reply's data as read.
  Result<connectors::SlabSyncReply> send_batch(std::vector<std::string> record_texts) const;
  enum class PhotoOutcome {
    Sent,
    Missing,  // no photo folder, or no photo file in it
    Refused,  // no photo file, but a link in a photo's place
  };
  // Uploads the slab's photo; "read {photo}" or the line API's error when
  // it cannot go.
  Result<PhotoOutcome> send_photo(const PendingSlab& slab) const;
};

}  // namespace drive_core::taglio
