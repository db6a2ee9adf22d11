#pragma once
// Runs blocking work (engine calls, libcurl, SQLite, file I/O) on a blocking
// pool and resumes the awaiting coroutine on its own executor, so the
// server's two workers never block.
//
// When the runtime stops before the work returns, the work still finishes
// on the pool and its result is destroyed unused; RAII owners in the result
// (temporary files) clean up then.

#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace drive_core::webdav {

// g++ 12 destroys some temporaries of a co_await expression twice, so this
// is no coroutine and takes the work by reference: callers name their work
// first and pass it as an lvalue,
//   auto work = [...] { ... };
//   auto result = co_await run_blocking(pool, work);
// and the work is copied straight into the operation.
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(asio::thread_pool& pool, Fn& fn) {
  using R = std::invoke_result_t<Fn&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&pool](auto handler, Fn work) {
        asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
          R result = work();
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, fn);
}

}  // namespace drive_core::webdav
