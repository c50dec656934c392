// The pool's state in Redis, shared by every gateway pointed at the same server: accounts with
// their tokens, locks and health, session bindings (which expire after the idle time), and the
// leases of every gateway. Each acquire and each release is one Lua script, so the choice rules and
// limits hold across all gateways as if they were one. A lease carries an expiry that its gateway
// renews while it is held; the leases of a gateway that died expire. Token exchanges of one account
// take a short-lived lock, so only one gateway exchanges its refresh token at a time and the others
// use the token it stored.
//
// Implements the pool's contract (pool.h). The choice of an account stays in the acquire script,
// where it is atomic across gateways; the rest of the rules (ids, cooldown times, refusal texts,
// reports) are the contract's own C++, fed with what the scripts return.
//
// Thread safety: every operation may be called from any of the Redis client's executors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "auth/async_mutex.h"
#include "auth/auth.h"
#include "common/string_hash.h"
#include "pool/clock.h"
#include "pool/periodic.h"
#include "pool/pool.h"
#include "pool/redis_tokens.h"
#include "pool/secret_box.h"
#include "redis/client.h"

namespace zg::pool {

// How old the counts /health and /ready answer from may be.
inline constexpr std::chrono::seconds kCountsMaxAge{1};

// How often a lease looks for accounts cached here that the store no longer holds.
inline constexpr std::chrono::minutes kRemovedAccountsCheck{5};

// A lease not renewed for this long is given back by the next acquire of any gateway.
inline constexpr std::chrono::seconds kDefaultLeaseExpiry{15};

struct RedisPoolOptions {
  PoolConfig limits;  // zero values meaning the defaults (WithDefaults)
  std::chrono::milliseconds leaseExpiry = kDefaultLeaseExpiry;
  // The time the scripts go by; null: the Redis server's own, so gateways with skewed clocks
  // still agree. Tests drive it by hand.
  std::shared_ptr<Clock> clock;
  // How long a request waits for another gateway's token exchange (redis_tokens.h).
  std::chrono::milliseconds tokenLockWait = kTokenLockWait;
  // How the accounts' secrets are stored; null: in the clear.
  std::shared_ptr<const SecretBox> secrets;
};

class RedisPool final : public AccountPool, public std::enable_shared_from_this<RedisPool> {
 public:
  // Starts the renewal of this gateway's leases on `executor`, one of the client's.
  static std::shared_ptr<RedisPool> New(std::shared_ptr<redis::Client> client,
                                        auth::TokenExchangeSettings tokens,
                                        RedisPoolOptions options,
                                        boost::asio::any_io_executor executor);
  RedisPool(std::shared_ptr<redis::Client> client, auth::TokenExchangeSettings tokens,
            RedisPoolOptions options);
  ~RedisPool() override;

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
  // From a copy at most kCountsMaxAge old (by the pool's clock when one is set): the first call
  // that finds it older, or made before an administration change through this pool, fetches it
  // while the others that come meanwhile wait for that fetch.
  boost::asio::awaitable<Result<PoolCounts>> Counts() override;
  void SetLimits(PoolConfig limits) override;
  // Ends the lease renewal; leases still held expire in Redis.
  void Stop() override;
  // Waits (up to 2 s) for the leases of requests that were cut to be given back, and for the
  // releases to reach Redis; then ends the renewal.
  boost::asio::awaitable<void> Close() override;

  // Renews every lease this gateway holds; the renewal task calls it a few times per expiry.
  boost::asio::awaitable<void> RenewLeases();
  // Leases this gateway holds now.
  std::size_t HeldHere() const;
  // Accounts whose authenticator is kept here.
  std::size_t CachedAccounts() const;

 private:
  class Hooks;
  struct Cached {
    std::string version;  // the account's version in Redis: a new one for each add or replace
    std::shared_ptr<auth::Authenticator> auth;
    std::string proxyURL;
  };

  boost::asio::awaitable<Result<Cached>> accountFor(std::string accountID, std::string version);
  // Drops the cached accounts the store no longer holds (removed here or by another gateway) that
  // no lease holds, once per kRemovedAccountsCheck.
  boost::asio::awaitable<void> dropRemovedAccounts();
  void release(const std::string& leaseID, const std::string& accountID);
  void reportOutcome(const std::string& accountID, const std::string& version,
                     const Error* failure);
  boost::asio::awaitable<Result<void>> setLocked(std::string accountID, bool locked,
                                                 std::string reason);
  std::string newID();
  std::chrono::steady_clock::time_point countsClock() const;
  // The counts fetched since the last change, while they are young enough.
  std::optional<Result<PoolCounts>> freshCounts() const;
  boost::asio::awaitable<Result<PoolCounts>> fetchCounts();
  void changed();  // an administration change went through
  // A script's arguments: the time it goes by first (empty: the server's), then `args`.
  std::vector<std::string> withNow(std::vector<std::string> args) const;

  const std::shared_ptr<redis::Client> client_;
  const auth::TokenExchangeSettings tokens_;
  const std::chrono::milliseconds leaseExpiry_;
  // The acquire script's arguments that never change.
  const std::string leaseExpiryArg_, sessionIdleArg_;
  const std::string idPrefix_;          // random per process, so ids of gateways never meet
  const std::shared_ptr<Clock> clock_;  // null: the server's
  const std::chrono::milliseconds tokenLockWait_;
  const std::shared_ptr<const SecretBox> secrets_;  // never null

  mutable std::mutex mu_;  // guards everything below
  PoolConfig limits_;      // with the defaults in place
  StringMap<Cached> accounts_;
  // When a lease last looked for accounts removed from the store, by countsClock().
  std::chrono::steady_clock::time_point removedCheckedAt_{};
  std::unordered_map<std::string, std::string> held_;  // lease id -> account id, held here
  std::uint64_t nextID_ = 0;
  std::shared_ptr<PeriodicTask> renew_;  // set once at creation
  std::atomic<bool> down_{false};        // Redis unreachable: logged once per outage
  // The last counts fetched (or the failure to), when the fetch began, and the number of changes
  // made through this pool before it.
  std::optional<Result<PoolCounts>> counts_;
  std::chrono::steady_clock::time_point countsAt_;
  std::uint64_t countsAfter_ = 0;
  std::uint64_t changes_ = 0;
  auth::AsyncMutex countsFetch_;  // one fetch of the counts at a time; taken without mu_
};

}  // namespace zg::pool
