// The account pool: upstream accounts with their authenticators, client sessions bound to
// accounts, in-flight limits, and the leases that hold one slot on one account per chat request.
//
// Thread safety: every operation of AccountPool may be called from any thread. One reader/writer
// lock guards all accounts, bindings and counters; it is held only for short in-memory stretches,
// never across I/O, and no other lock is taken under it. An AccountLease belongs to one task.
// With a store set, administration changes are committed to it first, outside that lock, one
// change at a time, and take effect in memory only once committed.
#pragma once

#include "common/string_hash.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "auth/async_mutex.h"
#include "auth/auth.h"
#include "common/result.h"
#include "pool/clock.h"
#include "pool/periodic.h"
#include "pool/store.h"

namespace zg::pool {

// A binding not used for longer than this is deleted by the sweep.
inline constexpr std::chrono::minutes SessionIdleTimeout{5};
// Period of the sweep.
inline constexpr std::chrono::seconds CleanupInterval{60};

// Account health. An upstream 429 cools the account for its Retry-After, else kRateLimitCooldown;
// kFailuresBeforeCooldown consecutive failures (5xx, broken exchanges, refused access tokens) cool
// it for kFailureCooldown. Each further strike without a success in between doubles the time, up
// to kMaxCooldown. A success ends the streaks.
inline constexpr std::chrono::seconds kRateLimitCooldown{60};
inline constexpr std::chrono::seconds kFailureCooldown{30};
inline constexpr std::chrono::seconds kMaxCooldown{15 * 60};
inline constexpr int kFailuresBeforeCooldown = 3;
// The reason an account is disabled when the identity service refuses its refresh token.
inline constexpr std::string_view kTokenRejectedReason = "refresh token rejected";
// last_error keeps at most this many bytes of the failure's text.
inline constexpr std::size_t kMaxLastErrorBytes = 512;
// At most kMaxLastErrorBytes of a failure's text, cut before a UTF-8 sequence so a report holding
// it stays valid JSON text.
std::string ErrorExcerpt(std::string_view text);

// The pool's construction record; zero values take the defaults 5, 50 and 2.0.
struct PoolConfig {
  std::int64_t MaxInflightPerAccount = 0;
  std::int64_t MaxGlobalInflight = 0;
  double BusyRetryAfterSeconds = 0;
};
// The record with its zero values replaced by the defaults.
PoolConfig WithDefaults(PoolConfig cfg);

// How a failed exchange counts for its account's health (see the constants above): a refused
// refresh token disables it, a 429 cools it, a 5xx, a 401 or 403 or a broken exchange adds to its
// failure streak; anything else (the client's fault, a local one) is not the account's.
enum class FailureClass { kNotTheAccount, kTokenRejected, kRateLimited, kFailure };
FailureClass ClassifyFailure(const Error& e);

// A report's text member: the text, or null when empty.
boost::json::value TextOrNull(const std::string& text);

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
  double QuotaLimit = 0;
  double QuotaUsed = 0;
  Time QuotaLastRefresh;
  std::string QuotaError;

  double QuotaFraction() const { return QuotaLimit <= 0 ? 0 : QuotaUsed / QuotaLimit; }
};

struct SessionBinding {
  std::string SessionID;
  std::string AccountID;
  Time CreatedAt;
  Time LastUsed;
  std::int64_t RequestCount = 0;
};

// The only failure of AcquireLease.
struct PoolCapacityError {
  std::string Scope;  // "global" or "account"
  double RetryAfterSeconds = 0;
  std::string Message;

  const std::string& Error() const { return Message; }
};

class AccountPool;

// How a lease granted by a shared pool (see SharedPool) ends; used by the lease's owning task.
class LeaseHooks {
 public:
  virtual ~LeaseHooks() = default;
  virtual void Release() = 0;
  // null: the exchange succeeded. Classified as AccountLease::Failed says.
  virtual void Outcome(const Error* failure) = 0;
  virtual boost::asio::awaitable<void> StoreDisabled() = 0;
};

// One slot on one account for one request. Move-only; the slot is given back by the first
// Release or, at the latest, by the destructor, so no way out of a handler can leak it. The slot
// goes back to the entry that granted it: if that entry has been replaced or removed since, the
// entry now under the id keeps its own count ("in_flight"), and only the pool-wide count and the
// count held against the account's limit (HeldOnAccount) go down.
class AccountLease {
 public:
  AccountLease(AccountLease&& other) noexcept;
  AccountLease& operator=(AccountLease&& other) noexcept;
  AccountLease(const AccountLease&) = delete;
  AccountLease& operator=(const AccountLease&) = delete;
  ~AccountLease() { Release(); }

  // Gives the slot back; later calls do nothing. Only the owning task may call it.
  void Release();
  bool Released() const { return released_; }

  // What the exchange made on this account came to, for the account's health (see the constants
  // at the top). Succeeded ends its failure streaks. Failed counts by the error's kind: a 429
  // cools the account, a 5xx, a 401 or 403, a broken exchange or an identity service failure adds
  // to its failure streak, a refused refresh token disables it with kTokenRejectedReason; any
  // other error (a 4xx the client caused, a local fault) leaves its health alone. Nothing changes
  // when the entry was replaced or removed since the lease was granted.
  void Succeeded();
  void Failed(const Error& error);
  // After Failed with a refused refresh token: stores the account's disabled state and reason,
  // unless it was replaced, removed or unlocked since. A store failure is logged; the account
  // stays disabled in memory either way.
  boost::asio::awaitable<void> StoreDisabled();

  std::shared_ptr<auth::Authenticator> Auth;
  std::string AccountID;
  std::string SessionID;
  std::string ProxyURL;

  // A lease of a shared pool, which ends through `hooks`.
  AccountLease(std::shared_ptr<auth::Authenticator> auth, std::string accountID,
               std::string sessionID, std::string proxyURL, std::unique_ptr<LeaseHooks> hooks);

 private:
  friend class AccountPool;
  AccountLease(std::shared_ptr<AccountPool> pool, const std::shared_ptr<AccountEntry>& account,
               std::string_view sessionID);

  std::shared_ptr<AccountPool> pool_;
  std::shared_ptr<AccountEntry> account_;  // the granting entry; its fields under the pool lock
  std::unique_ptr<LeaseHooks> hooks_;      // instead of pool_ and account_ for a shared lease
  bool released_ = false;
};

// A lease, or the capacity error that refused it.
class LeaseResult {
 public:
  LeaseResult(AccountLease lease) : v_(std::move(lease)) {}       // NOLINT: implicit by design
  LeaseResult(PoolCapacityError error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  AccountLease& value() { return std::get<0>(v_); }
  AccountLease& operator*() { return value(); }
  AccountLease* operator->() { return &value(); }
  const PoolCapacityError& error() const { return std::get<1>(v_); }

 private:
  std::variant<AccountLease, PoolCapacityError> v_;
};

// What /health and /ready report.
struct PoolCounts {
  std::int64_t accounts = 0;
  std::int64_t usable = 0;  // neither locked, disabled nor cooling down
};

// The pool's state kept outside the process, for several gateways on one set of accounts: the
// accounts with their tokens and health, the session bindings and the leases held by every one of
// them. Errors of the shared state itself are store errors (IsStoreError) of kind kTransport when
// it cannot be reached; a lease refused for that has the scope "store".
class SharedPool {
 public:
  virtual ~SharedPool() = default;
  virtual boost::asio::awaitable<LeaseResult> Acquire(std::string sessionID,
                                                      std::vector<std::string> skip) = 0;
  virtual boost::asio::awaitable<Result<std::string>> Add(auth::AuthConfig authCfg,
                                                          std::string source, std::string accountID,
                                                          std::string proxyURL) = 0;
  virtual boost::asio::awaitable<Result<void>> Remove(std::string accountID) = 0;
  virtual boost::asio::awaitable<Result<void>> SetLocked(std::string accountID, bool locked,
                                                         std::string reason) = 0;
  virtual boost::asio::awaitable<Result<boost::json::object>> Status() = 0;
  virtual boost::asio::awaitable<Result<boost::json::object>> History(std::string accountID) = 0;
  virtual boost::asio::awaitable<Result<PoolCounts>> Counts() = 0;
  // Ends background work (lease renewal); leases still held expire in the shared state.
  virtual void Stop() = 0;
};

class AccountPool : public std::enable_shared_from_this<AccountPool> {
 public:
  // Use NewAccountPool, which also starts the sweep.
  AccountPool(PoolConfig cfg, auth::TokenExchangeSettings tokens, std::shared_ptr<Clock> clock);
  ~AccountPool();
  AccountPool(const AccountPool&) = delete;
  AccountPool& operator=(const AccountPool&) = delete;

  // Adds the account, or replaces the one with that id (its bindings stay and lead to the new
  // entry). An empty id is generated: "acct-" and one more than the largest number that an
  // existing "acct-%d" id carries. Never fails; does no I/O.
  // The new entry's own counters start at 0, but leases still held from an entry it replaced, or
  // from a removed entry of the same id, keep counting against its in-flight limit until they
  // are given back: the id names the same upstream account, which must never carry more than
  // the limit, whatever the order of adds, replacements and removals.
  std::string AddAccount(auth::AuthConfig authCfg, std::string source, std::string accountID,
                         std::string proxyURL);
  // Each fails with "account <id> not found" on an unknown id and then changes nothing.
  // Leases held on a removed account stay usable; giving them back lowers the pool-wide count.
  // Unlocking clears the lock's reason.
  Result<void> RemoveAccount(std::string_view accountID);
  Result<void> LockAccount(std::string_view accountID, std::string reason = {});
  Result<void> UnlockAccount(std::string_view accountID);

  // The store that administration changes and token exchanges are committed to. Set once, before
  // any account is added and before the pool serves; null (the default) keeps everything in
  // memory only.
  void SetStore(std::shared_ptr<AccountStore> store);
  // Puts stored accounts into the pool as they were: ids, locks and reasons, proxy URLs, and the
  // latest refresh token; a cached access token is used while it is fresh. No I/O.
  void LoadAccounts(std::vector<StoredAccount> accounts);

  // The administration changes as the endpoints make them: committed to the store first (when
  // one is set), then applied in memory, so an answer is given only for a durable change. A failed
  // commit changes nothing and gives an error for which IsStoreError holds; the other errors are
  // those of the in-memory operations. Changes run one at a time, so memory and the store see
  // them in the same order; an id to generate is chosen before the commit and used after it.
  boost::asio::awaitable<Result<std::string>> CommitAddAccount(auth::AuthConfig authCfg,
                                                               std::string source,
                                                               std::string accountID,
                                                               std::string proxyURL);
  boost::asio::awaitable<Result<void>> CommitRemoveAccount(std::string accountID);
  boost::asio::awaitable<Result<void>> CommitLockAccount(std::string accountID,
                                                         std::string reason = {});
  boost::asio::awaitable<Result<void>> CommitUnlockAccount(std::string accountID);
  std::int64_t AccountCount() const;
  // Accounts a new session could be given: not locked, disabled or cooling down.
  std::int64_t UsableAccountCount() const;

  // Hands the pool's state to a shared pool: from then on the leases, the reports and the
  // administration changes below go there, and the in-memory operations above are not used. Set
  // once, before serving.
  void SetShared(std::shared_ptr<SharedPool> shared);
  // The limits in effect (the defaults in place of zero values), and what the accounts' token
  // exchanges share: for a shared pool made beside this one.
  PoolConfig Limits() const;
  const auth::TokenExchangeSettings& TokenSettings() const { return tokens_; }

  // The operations of the endpoints, in memory or in the shared pool as set.
  boost::asio::awaitable<LeaseResult> Lease(std::string sessionID, std::vector<std::string> skip);
  boost::asio::awaitable<Result<boost::json::object>> Status();
  boost::asio::awaitable<Result<boost::json::object>> History(std::string accountID);
  boost::asio::awaitable<Result<PoolCounts>> Counts();

  // Snapshots: "account_count", "session_count", "global_inflight", "accounts".
  boost::json::object GetStatus() const;
  // "id", "source", "disabled", "total_requests", "error_count", "sessions" (times as RFC 3339).
  Result<boost::json::object> GetAccountHistory(std::string_view accountID) const;

  // Binds the session to an account (or reuses its binding) and takes a slot on it. Accounts in
  // `skip` (those a request already tried) are passed over; a binding to one of them, like one to
  // an account locked or cooling down, moves to the account chosen now.
  LeaseResult AcquireLease(std::string_view sessionID, std::span<const std::string> skip = {});

  // One sweep of idle session bindings; the sweep task calls it every CleanupInterval.
  void CleanupIdleSessions();
  // Ends the sweep task. Idempotent.
  void Stop();

 private:
  friend class AccountLease;
  friend std::shared_ptr<AccountPool> NewAccountPool(PoolConfig, auth::TokenExchangeSettings,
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
  const std::shared_ptr<AccountEntry>* chooseAccount(Time now, std::span<const std::string> skip);
  PoolCapacityError capacityError(std::string scope, std::string message) const;
  void startSweep(boost::asio::any_io_executor executor);

  mutable std::shared_mutex mu_;  // guards every member below and every entry and binding
  std::vector<std::shared_ptr<AccountEntry>> accounts_;  // the accounts table, in no order
  StringMap<size_t> accountIndex_;                       // id -> position in accounts_
  // HeldOnAccount of removed ids whose leases are still held, handed to an entry added again
  // under the id; dropped when it reaches 0. Never holds an id of accountIndex_.
  StringMap<std::int64_t> heldOnRemoved_;
  StringMap<SessionBinding> sessions_;
  const std::int64_t maxInflightPerAccount_;
  const std::int64_t maxGlobalInflight_;
  std::int64_t globalInFlight_ = 0;
  const double busyRetryAfter_;
  std::minstd_rand random_;  // start of the choice walks

  const auth::TokenExchangeSettings tokens_;
  const std::shared_ptr<Clock> clock_;
  std::shared_ptr<AccountStore> store_;  // set before serving, read-only afterwards
  std::shared_ptr<SharedPool> shared_;   // set before serving, read-only afterwards
  auth::AsyncMutex adminMu_;             // one administration change at a time
  std::shared_ptr<PeriodicTask> sweep_;  // the stop signal of the sweep task; set once at creation
};

// The pool with its sweep task started on `executor`, whose context must outlive the pool.
std::shared_ptr<AccountPool> NewAccountPool(PoolConfig cfg, auth::TokenExchangeSettings tokens,
                                            boost::asio::any_io_executor executor,
                                            std::shared_ptr<Clock> clock = SystemClock());

}  // namespace zg::pool
