// AcquireLease + Release on a pool of 100 accounts with 10,000 bound sessions, the path every chat
// request takes through the pool.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
