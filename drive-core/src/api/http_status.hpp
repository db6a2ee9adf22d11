#pragma once
// HTTP status codes as the program shows them in messages.

#include <string>
#include <string_view>

namespace drive_core::api {

// The standard reason phrase of a code; empty when it has none.
std::string_view reason_phrase(int code);

// "502 Bad Gateway", or "599 <unknown status code>" without a standard phrase.
std::string status_text(int code);

}  // namespace drive_core::api
