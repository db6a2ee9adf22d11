#pragma once
// The transfer of an overlapped send (http::Client::send_overlapped()): a
// plain transfer (perform()) that runs one piece of the caller's work on
// the sending thread as soon as the request has gone out, while its reply
// is on its way. Its one caller is the offline copy's scan, which reads the
// page before while the next folder's answer comes (sync/tree_scan.hpp):
// a caller that asks one request at a time then needs no other thread, and
// no thread wake, for that work.
//
// On the calling thread, with the pair it holds leased.

#include <functional>

#include <curl/curl.h>

#include "api/http_exchange.hpp"
#include "api/http_pool.hpp"

namespace drive_core::http {

// Runs the leased pair's transfer to its end as perform() does, and calls
// `meanwhile` once on the way: when the request's head is out (on a kept
// connection, after the first step; on a new one, once connected and sent),
// or when the transfer ended before that. Its time goes to `set_aside`
// (the exchange's clock: TimeClock::Exchange), and the reply is read on
// after it returns, what arrived meanwhile first. An exception from it
// leaves with the transfer unfinished, which closes its connection.
CURLcode perform_overlapped(const ConnectionPool::Lease& lease, const std::function<void()>& meanwhile,
                            const SetAside& set_aside, char* error_buffer);

}  // namespace drive_core::http
