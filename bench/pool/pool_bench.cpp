// AcquireLease + Release on a pool of 100 accounts with 10,000 bound sessions, the path every chat
// request takes through the pool.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "pool/embedded_pool.h"

namespace {

constexpr int kAccounts = 100;
constexpr int kSessions = 10000;

struct Fixture {
  boost::asio::io_context io;  // never run: no sweep during the measurement
  std::shared_ptr<zg::pool::EmbeddedPool> pool;
  std::vector<std::string> sessionIDs;

  Fixture() {
    pool = zg::pool::NewEmbeddedPool({}, zg::auth::TokenExchangeSettings{}, io.get_executor());
    zg::auth::AuthConfig cfg{"refresh_token", "rt", "", "", "", "", ""};
    for (int i = 0; i < kAccounts; ++i) pool->AddAccount(cfg, "bench", "", "");
    for (int i = 0; i < kSessions; ++i) {
      sessionIDs.push_back("session-" + std::to_string(i));
      auto lease = pool->AcquireLease(sessionIDs.back());  // binds the session, released at once
      if (!lease) std::abort();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AcquireRelease(benchmark::State& state) {
  Fixture& f = fixture();
  size_t next = static_cast<size_t>(state.thread_index()) * 4999;
  for (auto _ : state) {
    auto lease = f.pool->AcquireLease(f.sessionIDs[next]);
    if (!lease) {
      state.SkipWithError("refused");
      break;
    }
    lease->Release();
    next = (next + 1) % f.sessionIDs.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcquireRelease)->Threads(1)->Threads(2)->UseRealTime();

// A session seen for the first time: one pass over the accounts chooses the least loaded.
void BM_AcquireReleaseNewSession(benchmark::State& state) {
  boost::asio::io_context io;
  auto pool = zg::pool::NewEmbeddedPool({}, zg::auth::TokenExchangeSettings{}, io.get_executor());
  zg::auth::AuthConfig cfg{"refresh_token", "rt", "", "", "", "", ""};
  for (int i = 0; i < kAccounts; ++i) pool->AddAccount(cfg, "bench", "", "");
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) ids.push_back("fresh-" + std::to_string(i));
  size_t next = 0;
  for (auto _ : state) {
    if (next == ids.size()) {  // start over on an empty session table, off the clock
      state.PauseTiming();
      pool = zg::pool::NewEmbeddedPool({}, zg::auth::TokenExchangeSettings{}, io.get_executor());
      for (int i = 0; i < kAccounts; ++i) pool->AddAccount(cfg, "bench", "", "");
      next = 0;
      state.ResumeTiming();
    }
    auto lease = pool->AcquireLease(ids[next++]);
    if (!lease) {
      state.SkipWithError("refused");
      break;
    }
    lease->Release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcquireReleaseNewSession);

// A new session when the table is full: the least recently used binding goes first. The whole
// acquire runs under the pool's exclusive lock, so this is its hold time on that path.
void BM_NewSessionAtTheCap(benchmark::State& state) {
  boost::asio::io_context io;
  const auto cap = static_cast<std::int64_t>(state.range(0));
  auto pool = zg::pool::NewEmbeddedPool({.MaxSessions = cap}, zg::auth::TokenExchangeSettings{},
                                        io.get_executor());
  zg::auth::AuthConfig cfg{"refresh_token", "rt", "", "", "", "", ""};
  for (int i = 0; i < kAccounts; ++i) pool->AddAccount(cfg, "bench", "", "");
  // More ids than the cap, taken in turn: an id comes back only after more than `cap` new
  // sessions pushed its binding out, so every acquire makes a binding and drops one.
  std::vector<std::string> ids;
  for (std::int64_t i = 0; i < cap + 1000; ++i) ids.push_back("s" + std::to_string(i));
  size_t next = 0;
  for (; next < static_cast<size_t>(cap); ++next) pool->AcquireLease(ids[next]);  // off the clock
  const std::uint64_t visited = pool->BindingsVisited();
  for (auto _ : state) {
    auto lease = pool->AcquireLease(ids[next]);
    if (!lease) {
      state.SkipWithError("refused");
      break;
    }
    lease->Release();
    next = (next + 1) % ids.size();
  }
  if (pool->SessionCount() != cap ||
      pool->BindingsVisited() - visited != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("not one binding dropped per acquire");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewSessionAtTheCap)->Arg(1000)->Arg(100000);

// One sweep of a full table of 100,000 bindings of which range(0) are idle: the work under the
// exclusive lock is the idle ones (in holds of at most kSweepBatch) and one look at the first
// binding still in use. Time per sweep; the longest single hold is that of one batch.
void BM_SweepIdle(benchmark::State& state) {
  boost::asio::io_context io;
  constexpr int kBound = 100000;
  const int idle = static_cast<int>(state.range(0));
  zg::auth::AuthConfig cfg{"refresh_token", "rt", "", "", "", "", ""};
  for (auto _ : state) {
    state.PauseTiming();
    auto clock = std::make_shared<zg::pool::ManualClock>();
    auto pool = zg::pool::NewEmbeddedPool(
        {.MaxSessions = kBound}, zg::auth::TokenExchangeSettings{}, io.get_executor(), clock);
    for (int i = 0; i < kAccounts; ++i) pool->AddAccount(cfg, "bench", "", "");
    for (int i = 0; i < kBound; ++i) {
      if (i == idle) clock->Advance(std::chrono::minutes(1));
      pool->AcquireLease("s" + std::to_string(i));
    }
    clock->Advance(zg::pool::SessionIdleTimeout - std::chrono::minutes(1) +
                   std::chrono::milliseconds(1));
    const std::uint64_t before = pool->BindingsVisited();
    state.ResumeTiming();
    pool->CleanupIdleSessions();
    state.PauseTiming();
    if (pool->BindingsVisited() - before != static_cast<std::uint64_t>(idle) + 1) {
      state.SkipWithError("the sweep looked at more than the idle ones");
    }
    pool.reset();
    state.ResumeTiming();
  }
  state.counters["idle"] = idle;
}
BENCHMARK(BM_SweepIdle)
    ->Arg(0)
    ->Arg(1)
    ->Arg(static_cast<int>(zg::pool::kSweepBatch))
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
