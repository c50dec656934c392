// Many threads acquire, release, lock, unlock, remove, re-add and sweep at once; the invariants of
// the counters and bindings are checked while they run and after every run.
#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>

#include "pool/embedded_pool.h"

namespace zg::pool {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kAccounts = 6;
constexpr int kSessions = 40;

// Steps per worker. Under ThreadSanitizer a step costs many times more, and a quarter of them
// still mixes every operation thousands of times between the threads.
#if defined(__SANITIZE_THREAD__)
constexpr int kStepScale = 4;
#else
constexpr int kStepScale = 1;
#endif

std::string accountName(int i) {
  return std::string("acct-").append(std::to_string(i));
}

int accountIndex(std::string_view id) {
  return std::stoi(std::string(id.substr(5)));
}

// The limits as the pool applies them: 0 takes the default, less than 0 means none.
struct Limits {
  std::int64_t perAccount;
  std::int64_t global;

  Limits(std::int64_t configuredPerAccount, std::int64_t configuredGlobal)
      : perAccount(configuredPerAccount == 0 ? 5 : configuredPerAccount),
        global(configuredGlobal == 0 ? 50 : configuredGlobal) {}
};

// Checks what must hold at any moment: every count within 0 and its limit, the accounts' in-flight
// counts within the pool-wide one.
void checkSnapshot(EmbeddedPool& pool, const Limits& limits) {
  json::object status = pool.GetStatus();
  std::int64_t global = status.at("global_inflight").as_int64();
  EXPECT_GE(global, 0);
  if (limits.global > 0) {
    EXPECT_LE(global, limits.global);
  }
  std::int64_t sum = 0;
  for (const auto& item : status.at("accounts").as_array()) {
    const auto& a = item.as_object();
    std::int64_t inFlight = a.at("in_flight").as_int64();
    EXPECT_GE(inFlight, 0) << a.at("id").as_string();
    if (limits.perAccount > 0) {
      EXPECT_LE(inFlight, limits.perAccount) << a.at("id").as_string();
    }
    EXPECT_GE(a.at("active_sessions").as_int64(), 0);
    sum += inFlight;
  }
  EXPECT_LE(sum, global);
}

// At rest: bindings of the history reports add up to the session count, and no account counts
// more active sessions than it has bindings.
void checkBindings(EmbeddedPool& pool) {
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
  auto pool = NewEmbeddedPool({run.maxInflightPerAccount, run.maxGlobal, 0},
                              auth::TokenExchangeSettings{}, io.get_executor(), clock);
  auth::AuthConfig cfg{"refresh_token", "rt", "", "", "", "", ""};
  for (int i = 0; i < kAccounts; ++i) pool->AddAccount(cfg, "load", accountName(i), "");

  std::atomic<std::int64_t> held{0};
  std::atomic<bool> stop{false};
  std::vector<std::vector<AccountLease>> kept(kThreads);

  auto worker = [&](int index) {
    std::mt19937 rng(index * 7919 + 1);
    std::vector<AccountLease>& mine = kept[index];
    for (int step = 0; step < 20000 / kStepScale; ++step) {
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

  const Limits limits(run.maxInflightPerAccount, run.maxGlobal);
  std::thread checker([&] {
    while (!stop.load()) checkSnapshot(*pool, limits);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  stop = true;
  checker.join();

  // At rest: the pool-wide count is exactly the leases held.
  checkSnapshot(*pool, limits);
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

// Accounts are replaced, and removed and added again, while leases on them are held and given
// back from several threads. A lease gives back to the entry that granted it, and an account's
// limit counts every lease held on it under its id, whichever entry granted it.
struct ChurnRun {
  const char* name;
  int maxInflightPerAccount;
  int maxGlobal;
};

// Leases until refused on `id` alone (every other account locked), all given back at the end.
std::int64_t roomOn(EmbeddedPool& pool, const std::string& id, int& probe) {
  for (int i = 0; i < kAccounts; ++i) {
    std::string other = accountName(i);
    if (other == id) {
      EXPECT_TRUE(pool.UnlockAccount(other).ok());
    } else {
      EXPECT_TRUE(pool.LockAccount(other).ok());
    }
  }
  std::vector<AccountLease> granted;
  for (;;) {
    auto lease = pool.AcquireLease(std::string("probe").append(std::to_string(probe++)));
    if (!lease) break;
    EXPECT_EQ(lease->AccountID, id);
    granted.push_back(std::move(*lease));
  }
  for (int i = 0; i < kAccounts; ++i) EXPECT_TRUE(pool.UnlockAccount(accountName(i)).ok());
  return static_cast<std::int64_t>(granted.size());
}

void runChurn(const ChurnRun& run) {
  SCOPED_TRACE(run.name);
  boost::asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  auto pool = NewEmbeddedPool({run.maxInflightPerAccount, run.maxGlobal, 0},
                              auth::TokenExchangeSettings{}, io.get_executor(), clock);
  const Limits limits(run.maxInflightPerAccount, run.maxGlobal);
  auth::AuthConfig cfg{"refresh_token", "rt", "", "", "", "", ""};
  for (int i = 0; i < kAccounts; ++i) pool->AddAccount(cfg, "churn", accountName(i), "");

  // Leases held on each account (id) as the workers see them: raised after a grant and lowered
  // before a give-back, so never above the true number. Above the limit, the account was given
  // more than its limit, by whichever of its entries.
  std::array<std::atomic<std::int64_t>, kAccounts> heldOn{};
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> observations{0};
  std::vector<std::vector<AccountLease>> kept(kThreads);

  auto worker = [&](int index) {
    std::mt19937 rng(index * 104729 + 17);
    std::vector<AccountLease>& mine = kept[index];
    int fresh = 0;
    for (int step = 0; step < 10000 / kStepScale; ++step) {
      int op = static_cast<int>(rng() % 100);
      if (op < 45) {
        // One in three is a new session, so the choice of account runs too.
        std::string session;
        if (rng() % 3 == 0) {
          session.append("f").append(std::to_string(index)).append("-");
          session.append(std::to_string(fresh++));
        } else {
          session.append("s").append(std::to_string(rng() % kSessions));
        }
        auto lease = pool->AcquireLease(session);
        if (lease) {
          std::int64_t now = ++heldOn[accountIndex(lease->AccountID)];
          if (limits.perAccount > 0) {
            EXPECT_LE(now, limits.perAccount) << lease->AccountID;
          }
          mine.push_back(std::move(*lease));
        }
      } else if (op < 80) {
        if (!mine.empty()) {
          size_t pick = rng() % mine.size();
          --heldOn[accountIndex(mine[pick].AccountID)];
          mine[pick].Release();
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(pick));
        }
      } else if (op < 88) {
        pool->AddAccount(cfg, "churn", accountName(static_cast<int>(rng() % kAccounts)), "");
      } else if (op < 94) {
        std::string id = accountName(static_cast<int>(rng() % kAccounts));
        (void)pool->RemoveAccount(id);  // may race with another thread's removal of it
        pool->AddAccount(cfg, "churn", id, "");
      } else if (op < 97) {
        (void)pool->LockAccount(accountName(static_cast<int>(rng() % kAccounts)));
      } else {
        (void)pool->UnlockAccount(accountName(static_cast<int>(rng() % kAccounts)));
      }
    }
  };

  std::thread watcher([&] {
    while (!stop.load()) {
      checkSnapshot(*pool, limits);
      ++observations;
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  stop = true;
  watcher.join();
  EXPECT_GT(observations.load(), 0);

  // At rest, every account is in the pool, each removal having been followed by an add.
  std::int64_t held = 0;
  for (const auto& count : heldOn) held += count.load();
  checkSnapshot(*pool, limits);
  checkBindings(*pool);
  EXPECT_EQ(pool->AccountCount(), kAccounts);
  EXPECT_EQ(pool->GetStatus().at("global_inflight").as_int64(), held);

  // Replace every account once more: the new entries hold no lease of their own, yet each
  // account's room is exactly its limit less the leases still held on it.
  for (int i = 0; i < kAccounts; ++i) pool->AddAccount(cfg, "churn", accountName(i), "");
  json::object status = pool->GetStatus();
  EXPECT_EQ(status.at("global_inflight").as_int64(), held);
  for (const auto& item : status.at("accounts").as_array())
    EXPECT_EQ(item.at("in_flight").as_int64(), 0) << item.at("id").as_string();
  int probe = 0;
  for (int i = 0; i < kAccounts; ++i) {
    std::int64_t expected = limits.perAccount - heldOn[i].load();
    if (limits.global > 0) expected = std::min(expected, limits.global - held);
    EXPECT_EQ(roomOn(*pool, accountName(i), probe), expected) << accountName(i);
  }

  // Once every lease is given back, all counts are 0 and each account has its whole limit.
  kept.clear();
  status = pool->GetStatus();
  EXPECT_EQ(status.at("global_inflight").as_int64(), 0);
  for (const auto& item : status.at("accounts").as_array())
    EXPECT_EQ(item.at("in_flight").as_int64(), 0) << item.at("id").as_string();
  for (int i = 0; i < kAccounts; ++i) {
    std::int64_t expected = limits.perAccount;
    if (limits.global > 0) expected = std::min(expected, limits.global);
    EXPECT_EQ(roomOn(*pool, accountName(i), probe), expected) << accountName(i);
  }
  EXPECT_EQ(pool->GetStatus().at("global_inflight").as_int64(), 0);
}

TEST(PoolConcurrencyTest, ReplacementsAndRemovalsUnderHeldLeasesKeepTheLimits) {
  const ChurnRun runs[] = {
      {"per-account limits bite", 3, -1},
      {"both limits bite", 2, 9},
      {"one slot per account", 1, 0},
  };
  for (const auto& run : runs) runChurn(run);
}

}  // namespace
}  // namespace zg::pool
