#pragma once
// The "sync" body the slab connectors send, as a value. Their URLs are
// api::company_endpoint (api/url.hpp). Pure; thread-safe.

#include <span>
#include <string>

#include "connectors/flat_record.hpp"

namespace drive_core::connectors {

// {"slabs":[record,…]}: compact, the records in the order given.
std::string sync_body(std::span<const FlatRecord* const> records);
// The same around records already written as JSON texts, in order.
std::string sync_body_of_texts(std::span<const std::string> record_texts);

}  // namespace drive_core::connectors
