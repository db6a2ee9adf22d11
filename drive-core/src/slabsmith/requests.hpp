#pragma once
// What the slab connectors send to the cloud service, as values: endpoint
// URLs and "sync" bodies. Pure; thread-safe.

#include <span>
#include <string>
#include <string_view>

#include "slabsmith/flat_record.hpp"

namespace drive_core::slabsmith {

// The base URL without any trailing "/".
std::string without_trailing_slashes(std::string_view base_url);

// "{base}/companies/{company}/{connector}/{suffix}", the company id
// percent-encoded as one path segment; `suffix` is inserted as given (the
// caller encodes any value inside it).
std::string connector_endpoint(std::string_view base_url, std::string_view company_id,
                               std::string_view connector, std::string_view suffix);

// {"slabs":[record,…]}: compact, the records in the order given.
std::string sync_body(std::span<const FlatRecord* const> records);

}  // namespace drive_core::slabsmith
