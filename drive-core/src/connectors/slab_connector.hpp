#pragma once
// The part of a run that the two SQL Server slab connectors (SlabSmith,
// Slab Inventory) have in common, as the base of their classes: the service
// they send to (base URL, API token, company, their endpoint segment and the
// label that names them in error texts, one HTTP client under
// kSlabLineTimeout), the database they read (connection string and SQL
// Server bounds) and their state file. What a run reads, sends and keeps is
// the connector's own.
//
// A connector is built for one run (or one connection test) and dropped at
// its end. Every call blocks the calling thread (the connection, the
// exchange with the service); not shared between threads. Nothing is
// logged; the token never appears in an error (connectors/line_api.hpp).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_client.hpp"
#include "connectors/photo_files.hpp"
#include "connectors/sync_reply.hpp"
#include "connectors/world.hpp"
#include "error.hpp"
#include "sqlserver/client.hpp"

namespace drive_core::connectors {

// The names a slab connector goes by.
struct SlabConnectorNames {
  std::string_view state_prefix;      // its state file: "{prefix}-{company}.json"
  std::string_view endpoint_segment;  // its URLs: "{base}/companies/{company}/{segment}/..."
  std::string_view label;             // its error texts (connectors/line_api.hpp)
};

class SlabConnector {
 public:
  // "{base}/companies/{company}/{segment}/{suffix}".
  std::string endpoint(std::string_view suffix) const;
  // "{prefix}-{company}.json" in the per-user data folder; none when the
  // company id is not a plain file name.
  const std::optional<std::filesystem::path>& state_path() const { return state_path_; }

 protected:
  // The names are static texts. `api_base_url` is one the token may go to
  // (the shell checked it); it loses its trailing "/"s; the connection
  // string is kept as given. `sql_timeouts` bound the connect and every
  // statement. Throws std::runtime_error("http client") only when the HTTP
  // client cannot be built.
  SlabConnector(const SlabConnectorNames& names, std::string_view api_base_url, std::string api_token,
                std::string company_id, std::string connection, const ConnectorWorld& world,
                const sqlserver::Timeouts& sql_timeouts);
  ~SlabConnector() = default;

  // Connects to the database. Errors: the connection's chain.
  Result<std::unique_ptr<sqlserver::Connection>> connect() const;
  // POST "sync" with the JSON body; the reply's data as read_sync_reply
  // reads it. Errors: the line API's.
  Result<SlabSyncReply> post_sync(std::string body) const;
  // POST to endpoint(suffix) the form of `fields` followed by the photo's
  // part "image" (connectors/photo_upload.hpp). Errors: "read {photo}", the
  // line API's.
  Result<void> post_photo(std::string_view suffix, std::vector<http::FormPart> fields, const FoundPhoto& photo) const;

 private:
  SlabConnectorNames names_;
  std::string base_url_;
  std::string api_token_;
  std::string company_id_;
  std::string connection_;
  std::optional<std::filesystem::path> state_path_;
  sqlserver::Timeouts sql_timeouts_;
  http::Client http_;
};

}  // namespace drive_core::connectors
