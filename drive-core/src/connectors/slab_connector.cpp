/*
 * Implements the shared base of the two slab connectors: the constructor fixes the service
 * address, token, company, database connection string and state-file path for the connector's
 * life, and the helpers build on them. connect opens the database; post_sync and post_photo each
 * build one POST against endpoint() and pass it to call_line_api with the connector's label and
 * token, so all requests share one HTTP client and one error wording.
 */
#include "connectors/slab_connector.hpp"

#include "api/url.hpp"
#include "connectors/line_api.hpp"
#include "connectors/photo_upload.hpp"
#include "connectors/state_file.hpp"

namespace drive_core::connectors {

SlabConnector::SlabConnector(const SlabConnectorNames& names, std::string_view api_base_url, std::string api_token,
                             std::string company_id, std::string connection, const ConnectorWorld& world,
                             const sqlserver::Timeouts& sql_timeouts)
    : names_(names),
      base_url_(api::without_trailing_slashes(api_base_url)),
      api_token_(std::move(api_token)),
      company_id_(std::move(company_id)),
      connection_(std::move(connection)),
      state_path_(state_file_path(world.paths, names.state_prefix, company_id_)),
      sql_timeouts_(sql_timeouts),
      http_(line_api_settings(kSlabLineTimeout, world.ca_file)) {}

std::string SlabConnector::endpoint(std::string_view suffix) const {
  return api::company_endpoint(base_url_, company_id_, names_.endpoint_segment, suffix);
}

Result<std::unique_ptr<sqlserver::Connection>> SlabConnector::connect() const {
  return sqlserver::connect_sql_server(connection_, sql_timeouts_);
}

Result<SlabSyncReply> SlabConnector::post_sync(std::string body) const {
  http::Request request;
  request.method = "POST";
  request.url = endpoint("sync");
  request.body = std::move(body);
  request.body_content_type = "application/json";
  DRIVE_TRY_DECLARE(auto data, call_line_api(http_, names_.label, api_token_, std::move(request)));
  return read_sync_reply(data);
}

Result<void> SlabConnector::post_photo(std::string_view suffix, std::vector<http::FormPart> fields,
                                       const FoundPhoto& photo) const {
  // The photo is read before the request is built, so a photo that cannot be read sends nothing.
  DRIVE_TRY_DECLARE(auto part, photo_part(photo));
  http::Request request;
  request.method = "POST";
  request.url = endpoint(suffix);
  request.form = std::move(fields);
  // The image part always follows the caller's fields.
  request.form.push_back(std::move(part));
  DRIVE_TRY(call_line_api(http_, names_.label, api_token_, std::move(request)));
  return {};
}

}  // namespace drive_core::connectors
