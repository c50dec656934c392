// The embedded pool: the pool's contract (pool.h) kept in this process's memory, and, with a store
// set, kept between runs in it (an SQLite database, sqlite_store.h).
//
// Thread safety: every operation may be called from any thread. One reader/writer lock guards all
// accounts, bindings and counters; it is held only for short in-memory stretches, never across
// I/O, and no other lock is taken under it. No stretch walks every session binding: the bindings
// are kept in order of last use, so expiry and the cap take them from the old end, and indexed by
// account for the operations on one account. With a store set, administration changes are
// committed to it first, outside that lock, one change at a time, and take effect in memory only
// once committed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "auth/async_mutex.h"
#include "auth/auth.h"
#include "common/result.h"
#include "common/string_hash.h"
#include "pool/clock.h"
#include "pool/periodic.h"
#include "pool/pool.h"
#include "pool/store.h"

namespace zg::pool {

// Period of the sweep of idle session bindings.
inline constexpr std::chrono::seconds CleanupInterval{60};
// Bindings a sweep removes under one hold of the exclusive lock; it lets leases in between.
inline constexpr std::size_t kSweepBatch = 1024;

struct AccountEntry {
  std::string ID;
  std::shared_ptr<auth::Authenticator> Auth;  // shared with every lease on the account
  std::string Source;
  std::int64_t ActiveSessions = 0;
  std::int64_t TotalRequests = 0;
  Time LastUsed;
  bool Disabled = false;          // locked by an operator, or disabled for DisabledReason
  std::string DisabledReason;     // why the gateway disabled it; empty when an operator locked it
  std::int64_t ErrorCount = 0;    // failures since the last success
  int RateLimitStrikes = 0;       // 429s since the last success
  int FailureStreak = 0;          // other failures since the last success
  Time CooldownUntil;             // skipped by new leases until then
  std::string LastError;          // text of the latest failure, never a secret
  std::int64_t InFlightReqs = 0;  // leases granted by this entry and held now ("in_flight")
  // Leases held now on the upstream account of this id: this entry's own, and those still held
  // from earlier entries of the id, replaced by this one or removed before it was added
  // (AddAccount). Kept up to date only while the entry is in the pool.
  std::int64_t HeldOnAccount = 0;
  std::int64_t MaxInflight = 0;  // limit on HeldOnAccount; 0 or less: no limit
  bool Retired = false;          // replaced or removed: out of the pool, held by leases only
  std::string ProxyURL;
};

struct SessionBinding {
  std::string SessionID;
  std::string AccountID;
  Time CreatedAt;
  // Not keys of the table, so a lease updates them in place.
  mutable Time LastUsed;
  mutable std::int64_t RequestCount = 0;
};

// The bindings: in order of last use (oldest first), by session id, and by account id.
struct ByUse {};
struct BySession {};
struct ByAccount {};
using SessionTable = boost::multi_index::multi_index_container<
    SessionBinding,
    boost::multi_index::indexed_by<
        boost::multi_index::sequenced<boost::multi_index::tag<ByUse>>,
        boost::multi_index::hashed_unique<
            boost::multi_index::tag<BySession>,
            boost::multi_index::member<SessionBinding, std::string, &SessionBinding::SessionID>,
            StringHash, std::equal_to<>>,
        boost::multi_index::hashed_non_unique<
            boost::multi_index::tag<ByAccount>,
            boost::multi_index::member<SessionBinding, std::string, &SessionBinding::AccountID>,
            StringHash, std::equal_to<>>>>;

class EmbeddedPool final : public AccountPool, public std::enable_shared_from_this<EmbeddedPool> {
 public:
  // Use NewEmbeddedPool, which also starts the sweep.
  EmbeddedPool(PoolConfig cfg, auth::TokenExchangeSettings tokens, std::shared_ptr<Clock> clock);
  ~EmbeddedPool() override;
  EmbeddedPool(const EmbeddedPool&) = delete;
  EmbeddedPool& operator=(const EmbeddedPool&) = delete;

  // ---- the contract ----
  // The administration changes are committed to the store first (when one is set), then applied
  // in memory, so an answer is given only for a durable change. A failed commit changes nothing.
  // Changes run one at a time, so memory and the store see them in the same order; an id to
  // generate is chosen before the commit and used after it.
  std::optional<LeaseResult> LeaseNow(std::string_view sessionID,
                                      std::span<const std::string> tried) override {
    return AcquireLease(sessionID, tried);
  }
  boost::asio::awaitable<LeaseResult> Lease(std::string_view sessionID,
                                            std::span<const std::string> tried) override;
  boost::asio::awaitable<Result<std::string>> Add(auth::AuthConfig authCfg, std::string source,
                                                  std::string accountID,
                                                  std::string proxyURL) override;
  boost::asio::awaitable<Result<void>> Remove(std::string accountID) override;
  boost::asio::awaitable<Result<void>> Lock(std::string accountID, std::string reason) override;
  boost::asio::awaitable<Result<void>> Unlock(std::string accountID) override;
  boost::asio::awaitable<Result<boost::json::object>> Status() override;
  boost::asio::awaitable<Result<boost::json::object>> History(std::string accountID) override;
  boost::asio::awaitable<Result<PoolCounts>> Counts() override;
  void SetLimits(PoolConfig limits) override;
  void Stop() override;
  // Closes the store: every change asked of it is durable. Blocks the calling thread.
  boost::asio::awaitable<void> Close() override;

  // ---- set-up ----
  // The store that administration changes and token exchanges are committed to. Set once, before
  // any account is added and before the pool serves; null (the default) keeps everything in
  // memory only.
  void SetStore(std::shared_ptr<AccountStore> store);
  // Puts stored accounts into the pool as they were: ids, locks and reasons, proxy URLs, and the
  // latest refresh token; a cached access token is used while it is fresh. No I/O.
  void LoadAccounts(std::vector<StoredAccount> accounts);
  // What the accounts' token exchanges share.
  const auth::TokenExchangeSettings& TokenSettings() const { return tokens_; }

  // ---- in memory only (the store is not written) ----
  // Adds the account, or replaces the one with that id (its bindings stay and lead to the new
  // entry); an empty id is generated. Never fails; does no I/O.
  std::string AddAccount(auth::AuthConfig authCfg, std::string source, std::string accountID,
                         std::string proxyURL);
  // Each fails with AccountNotFound on an unknown id and then changes nothing.
  Result<void> RemoveAccount(std::string_view accountID);
  Result<void> LockAccount(std::string_view accountID, std::string reason = {});
  Result<void> UnlockAccount(std::string_view accountID);
  // Lease without a suspension point.
  LeaseResult AcquireLease(std::string_view sessionID, std::span<const std::string> tried = {});
  boost::json::object GetStatus() const;
  Result<boost::json::object> GetAccountHistory(std::string_view accountID) const;
  std::int64_t AccountCount() const;
  // Accounts a new session could be given: not locked, disabled or cooling down.
  std::int64_t UsableAccountCount() const;

  // One sweep of idle session bindings; the sweep task calls it every CleanupInterval. Removes
  // them from the old end, kSweepBatch at a time under the exclusive lock.
  void CleanupIdleSessions();
  // Bindings the sweeps and the cap have looked at so far: the work expiry has done under the
  // exclusive lock, one for each binding removed and one for the binding a sweep stopped at.
  std::uint64_t BindingsVisited() const;
  std::int64_t SessionCount() const;

 private:
  class Slot;
  friend std::shared_ptr<EmbeddedPool> NewEmbeddedPool(PoolConfig, auth::TokenExchangeSettings,
                                                       boost::asio::any_io_executor,
                                                       std::shared_ptr<Clock>);
  template <class V>
  using StringMap = zg::StringMap<V>;

  void releaseSlot(AccountEntry& account);
  void recordOutcome(AccountEntry& account, const Error* failure);
  boost::asio::awaitable<void> storeDisabled(std::shared_ptr<AccountEntry> account);
  std::string generateID() const;  // mu_ held
  std::string addAccount(auth::AuthConfig authCfg, std::string source, std::string id,
                         std::string proxyURL, auth::AccountTokens cached);  // mu_ held
  bool hasAccount(std::string_view accountID) const;
  AccountEntry* findAccount(std::string_view accountID);
  const AccountEntry* findAccount(std::string_view accountID) const;
  AccountReport report(const AccountEntry& account, Time now) const;  // mu_ held
  const std::shared_ptr<AccountEntry>* chooseAccount(Time now, std::span<const std::string> tried);
  AccountLease grant(const std::shared_ptr<AccountEntry>& account);
  void startSweep(boost::asio::any_io_executor executor);
  // Removes the binding; its account (when still in the pool) has one active session less.
  void unbind(SessionTable::index<ByUse>::type::iterator binding);  // mu_ held
  // Removes idle bindings from the old end, at most `limit`; false once none is left idle.
  bool expireIdle(Time now, std::size_t limit);  // mu_ held

  mutable std::shared_mutex mu_;  // guards every member below and every entry and binding
  std::vector<std::shared_ptr<AccountEntry>> accounts_;  // the accounts table, in no order
  StringMap<size_t> accountIndex_;                       // id -> position in accounts_
  // HeldOnAccount of removed ids whose leases are still held, handed to an entry added again
  // under the id; dropped when it reaches 0. Never holds an id of accountIndex_.
  StringMap<std::int64_t> heldOnRemoved_;
  SessionTable sessions_;
  std::uint64_t bindingsVisited_ = 0;  // BindingsVisited
  PoolConfig limits_;                  // with the defaults in place
  std::int64_t globalInFlight_ = 0;
  std::minstd_rand random_;  // start of the choice walks

  const auth::TokenExchangeSettings tokens_;
  const std::shared_ptr<Clock> clock_;
  std::shared_ptr<AccountStore> store_;  // set before serving, read-only afterwards
  auth::AsyncMutex adminMu_;             // one administration change at a time
  std::shared_ptr<PeriodicTask> sweep_;  // the stop signal of the sweep task; set once at creation
};

// The pool with its sweep task started on `executor`, whose context must outlive the pool.
std::shared_ptr<EmbeddedPool> NewEmbeddedPool(PoolConfig cfg, auth::TokenExchangeSettings tokens,
                                              boost::asio::any_io_executor executor,
                                              std::shared_ptr<Clock> clock = SystemClock());

}  // namespace zg::pool
