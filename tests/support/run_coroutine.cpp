/*
 * Drives a coroutine on the calling thread plus threads - 1 helpers, and reports its exception
 * only after every helper has been joined.
 */
#include "support/run_coroutine.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <thread>
#include <vector>

namespace zg::testing {

void RunCoroutine(CoroutineBody body, int threads, std::chrono::steady_clock::duration limit) {
  boost::asio::io_context io(threads);
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&] { io.run_for(limit); });
  io.run_for(limit);
  for (auto& t : helpers) t.join();
  // run_for leaves the context stopped when work ran out, but not when time did.
  EXPECT_TRUE(io.stopped()) << "work was still running on the io_context after the time limit";
  if (failure) std::rethrow_exception(failure);
}

void RunCoroutine(std::function<boost::asio::awaitable<void>()> body, int threads,
                  std::chrono::steady_clock::duration limit) {
  // Holding body by reference is fine: the other overload returns only after its io_context is
  // gone.
  RunCoroutine([&](boost::asio::any_io_executor) { return body(); }, threads, limit);
}

}  // namespace zg::testing
