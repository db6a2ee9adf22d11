#pragma once
// The "sync" body the slab connectors send, as a value. Their URLs are
// api::company_endpoint (api/url.hpp). Pure; thread-safe.

#include <span>
#include <string>

#include "connectors/flat_record.hpp"

namespace drive_core::connectors {

// {"slabs":[record,…]}: compact, the records in the order given.
std::string sync_body(std::span<const FlatRecord* const> records);

}  // namespace drive_core::connectors
