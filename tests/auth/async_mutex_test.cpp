#include "auth/async_mutex.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zg::auth {
namespace {

namespace asio = boost::asio;

struct Shared {
  AsyncMutex mu;
  int inside = 0;     // guarded by mu
  long long sum = 0;  // guarded by mu
  std::atomic<int> overlaps{0};
};

asio::awaitable<void> worker(Shared& shared, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto held = co_await shared.mu.Lock();
    if (++shared.inside != 1) ++shared.overlaps;
    // Give the other thread every chance to get in while the lock is held.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    shared.sum += 1;
    --shared.inside;
  }
}

TEST(AsyncMutexTest, ExcludesAcrossThreadsWithoutBlockingThem) {
  asio::io_context io;
  Shared shared;
  constexpr int kWorkers = 32;
  constexpr int kRounds = 200;
  for (int i = 0; i < kWorkers; ++i) asio::co_spawn(io, worker(shared, kRounds), asio::detached);
  // Two threads suffice: a waiting coroutine must not occupy one.
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  EXPECT_EQ(shared.overlaps.load(), 0);
  EXPECT_EQ(shared.sum, kWorkers * kRounds);
}

}  // namespace
}  // namespace zg::auth
