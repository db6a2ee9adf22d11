#pragma once
// One exchange of http::Client, whichever way its transfer runs: the checks
// made before any byte goes out, the options that point a leased easy
// handle at the request and at the callbacks that feed the reply to the
// sink (with the time limits), and the result read once the transfer has
// ended. How the transfer runs is the caller's: perform() for a plain send,
// perform_overlapped() for an overlapped one.
//
// Runs on the sending thread; the callbacks run there too. Failures are
// those of http::Client::send(); an exception the sink throws is parked
// while libcurl runs and rethrown from run_exchange().

#include <chrono>
#include <functional>

#include <curl/curl.h>

#include "api/http_pool.hpp"
#include "api/http_request.hpp"
#include "error.hpp"

namespace drive_core::http {

// Takes time spent on the caller's own work out of the exchange's time
// limits (see TimeClock::Exchange).
using SetAside = std::function<void(std::chrono::steady_clock::duration)>;

// Runs the leased pair's transfer to its end; `error_buffer`
// (CURL_ERROR_SIZE) is where a failure of its own is described. A transfer
// that runs work of the caller's on its way hands that work's time to
// `set_aside`.
using RunTransfer =
    std::function<CURLcode(const ConnectionPool::Lease& lease, const SetAside& set_aside, char* error_buffer)>;

// Which clock keeps the exchange's time limits. libcurl's counts all the
// time from the start: right for a transfer that does nothing else. The
// exchange's own leaves out what the transfer sets aside, so that the
// caller's work beside an overlapped send never turns an answer that came
// in time into a time-out; it is read at least once a second, so a limit
// may end up to a second late.
enum class TimeClock { Libcurl, Exchange };

// Checks the request, leases a pair from `pool`, sets up its easy handle
// for the request and `sink`, has `transfer` run it, and returns the result
// of send(). Nothing is leased or sent when the request is refused.
Result<int> run_exchange(ConnectionPool& pool, const Settings& settings, const Request& request, ReplySink& sink,
                         TimeClock clock, const RunTransfer& transfer);

}  // namespace drive_core::http
