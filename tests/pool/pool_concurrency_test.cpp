// Many threads acquire, release, lock, unlock, remove, re-add and sweep at once; the invariants of
// the counters and bindings are checked while they run and after every run.
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>

#include "pool/pool.h"

namespace zg::pool {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kAccounts = 6;
constexpr int kSessions = 40;

std::string accountName(int i) {
  return std::string("acct-").append(std::to_string(i));
}

// Checks what must hold at any moment: no count below 0, the accounts' in-flight counts within the
// pool-wide one, and every binding pointing at an account that exists.
void checkSnapshot(AccountPool& pool) {
  json::object status = pool.GetStatus();
  std::int64_t global = status.at("global_inflight").as_int64();
  EXPECT_GE(global, 0);
  std::int64_t sum = 0;
  for (const auto& item : status.at("accounts").as_array()) {
    const auto& a = item.as_object();
    EXPECT_GE(a.at("in_flight").as_int64(), 0);
    EXPECT_GE(a.at("active_sessions").as_int64(), 0);
    sum += a.at("in_flight").as_int64();
  }
  EXPECT_LE(sum, global);
}

// At rest: bindings of the history reports add up to the session count, and no account counts
// more active sessions than it has bindings.
void checkBindings(AccountPool& pool) {
  json::object status = pool.GetStatus();
  std::int64_t bindings = 0;
  for (const auto& item : status.at("accounts").as_array()) {
    std::string id(item.at("id").as_string());
    auto history = pool.GetAccountHistory(id);
    ASSERT_TRUE(history.ok());
    auto count = static_cast<std::int64_t>(history->at("sessions").as_array().size());
    bindings += count;
    EXPECT_LE(item.at("active_sessions").as_int64(), count) << id;
  }
  EXPECT_EQ(bindings, status.at("session_count").as_int64());
}

struct LoadRun {
  bool replaceAccounts;  // re-adding under a used id resets counters, so sessions only bound
  int maxInflightPerAccount;
  int maxGlobal;
};

void runMixedLoad(const LoadRun& run) {
  boost::asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  auto pool = NewAccountPool({run.maxInflightPerAccount, run.maxGlobal, 0},
                             auth::TokenExchangeSettings{}, io.get_executor(), clock);
  auth::AuthConfig cfg{"refresh_token", "rt", "", "", "", "", ""};
  for (int i = 0; i < kAccounts; ++i) pool->AddAccount(cfg, "load", accountName(i), "");

  std::atomic<std::int64_t> held{0};
  std::atomic<bool> stop{false};
  std::vector<std::vector<AccountLease>> kept(kThreads);

  auto worker = [&](int index) {
    std::mt19937 rng(index * 7919 + 1);
    std::vector<AccountLease>& mine = kept[index];
    for (int step = 0; step < 20000; ++step) {
      int op = static_cast<int>(rng() % 100);
      if (op < 50) {
        auto lease = pool->AcquireLease(std::string("s").append(std::to_string(rng() % kSessions)));
        if (lease) {
          ++held;
          mine.push_back(std::move(*lease));
        }
      } else if (op < 85) {
        if (!mine.empty()) {
          size_t pick = rng() % mine.size();
          mine[pick].Release();
          --held;
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(pick));
        }
      } else if (op < 90) {
        (void)pool->LockAccount(accountName(static_cast<int>(rng() % kAccounts)));
      } else if (op < 95) {
        (void)pool->UnlockAccount(accountName(static_cast<int>(rng() % kAccounts)));
      } else if (op < 97) {
        std::string id = accountName(static_cast<int>(rng() % kAccounts));
        if (run.replaceAccounts) {
          if (rng() % 2 == 0) (void)pool->RemoveAccount(id);  // else replaced with its bindings
          pool->AddAccount(cfg, "load", id, "");
        } else {
          (void)pool->UnlockAccount(id);
        }
      } else {
        clock->Advance(20s);
        pool->CleanupIdleSessions();
      }
    }
  };

  std::thread checker([&] {
    while (!stop.load()) checkSnapshot(*pool);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  stop = true;
  checker.join();

  // At rest: the pool-wide count is exactly the leases held.
  checkSnapshot(*pool);
  checkBindings(*pool);
  EXPECT_EQ(pool->GetStatus().at("global_inflight").as_int64(), held.load());
  if (!run.replaceAccounts) {
    // Without replacement every account's count is exact too.
    std::map<std::string, std::int64_t> perAccount;
    for (const auto& mine : kept) {
      for (const auto& lease : mine) ++perAccount[lease.AccountID];
    }
    json::object status = pool->GetStatus();
    for (const auto& item : status.at("accounts").as_array()) {
      std::string id(item.at("id").as_string());
      EXPECT_EQ(item.at("in_flight").as_int64(), perAccount[id]) << id;
    }
  }

  kept.clear();  // every lease gives its slot back on destruction
  json::object status = pool->GetStatus();
  EXPECT_EQ(status.at("global_inflight").as_int64(), 0);
  for (const auto& item : status.at("accounts").as_array())
    EXPECT_EQ(item.at("in_flight").as_int64(), 0);
}

TEST(PoolConcurrencyTest, MixedLoadKeepsTheInvariants) {
  const LoadRun runs[] = {
      {false, 3, 0},    // per-account limits bite
      {false, -1, 10},  // the global gate bites
      {true, 2, 12},    // accounts removed and re-added under held leases
  };
  for (const auto& run : runs) runMixedLoad(run);
}

}  // namespace
}  // namespace zg::pool
