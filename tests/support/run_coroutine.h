// Test support: a coroutine run to its end on an io_context of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

namespace zg::testing {

using CoroutineBody = std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)>;

// Runs `body` on a fresh io_context with `threads` threads (a worker shard runs one) until it and
// all the work it started (readers, timers, spawned coroutines) have ended, and throws again what
// `body` threw. Work still running after `limit` fails the test instead of hanging it.
void RunCoroutine(CoroutineBody body, int threads = 1,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(60));
void RunCoroutine(std::function<boost::asio::awaitable<void>()> body, int threads = 1,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

}  // namespace zg::testing
