// The account pool's contract: what a chat request and the administration need of the pool, and
// the rules every store of it keeps. Two stores implement it: the embedded pool (EmbeddedPool:
// memory, optionally kept in SQLite between runs) and the Redis pool (RedisPool: the state in a
// Redis server, shared by several gateways). The process chooses one at start
// (handlers/service_context.cpp) and sees only this interface afterwards; one table of cases
// (tests/pool/pool_contract_test.cpp) runs against both.
//
// What it promises:
// - Lease(session, tried) grants one slot on one account for one request. A session keeps the
//   account it is bound to while that account is usable (not locked, not cooling down, not in
//   `tried`); when that account is full the request is refused, the session is not moved. A
//   session without a usable binding is bound to the usable account with room that holds the
//   fewest leases (ties broken from a random start). Refusals, in this order: the global limit
//   (kGlobalCapacityMessage), the bound account's limit (kAccountCapacityMessage), no account
//   (kNoAccountMessage, whose Retry-After is the soonest end of a cooldown when accounts are only
//   cooling down). A store that cannot be reached refuses with scope "store".
// - The lease reports what the exchange came to (Succeeded, Failed, StoreDisabled), and gives the
//   slot back by its first Release or its destructor. Health follows the constants below; an
//   outcome for an account replaced or removed since the lease was granted changes nothing.
//   Leases held on an id that is replaced, or removed and added again, keep counting against
//   that id's limit until they are given back.
// - Add, Remove, Lock and Unlock answer only once the change is durable. An unknown id fails with
//   AccountNotFound's text; a store that failed with a store error (kStoreFailed,
//   kStoreUnavailable). Add without an id generates one (NextAccountID); with the id of an account,
//   it replaces that account (its bindings stay). Unlocking also ends the account's health record.
// - Session bindings: at most PoolConfig::MaxSessions; a new binding past it first removes the
//   least recently used one, and a binding unused for SessionIdleTimeout is removed; either way
//   its account's active_sessions goes down. Expiry and the cap cost work in proportion to the
//   bindings they remove, never a walk of every binding.
// - Counts, asked on every /health and /ready, is at most a second old and costs a store at most
//   one round trip a second however many ask; a change made through this pool's administration is
//   seen at once.
// - Status, History and Counts report the same members in the same order from both stores
//   (StatusJSON, HistoryJSON).
//
// Who owns what: the pool owns its accounts, their authenticators (shared with the leases on
// them), the session bindings and the counters. A lease belongs to the task that holds it and
// keeps what it needs of the pool alive until it is given back.
//
// Thread safety: every operation of a pool may be called from any thread and from any number of
// tasks at once. A lease is used by one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "auth/auth.h"
#include "common/result.h"

namespace zg::pool {

// A binding not used for longer than this is deleted.
inline constexpr std::chrono::minutes SessionIdleTimeout{5};

// Account health. An upstream 429 cools the account for its Retry-After, else kRateLimitCooldown;
// kFailuresBeforeCooldown consecutive failures (5xx, broken exchanges, refused access tokens) cool
// it for kFailureCooldown. Each further strike without a success in between doubles the time, up
// to kMaxCooldown (CooldownFor). A success ends the streaks.
inline constexpr std::chrono::seconds kRateLimitCooldown{60};
inline constexpr std::chrono::seconds kFailureCooldown{30};
inline constexpr std::chrono::seconds kMaxCooldown{15 * 60};
inline constexpr int kFailuresBeforeCooldown = 3;
// The reason an account is disabled when the identity service refuses its refresh token.
inline constexpr std::string_view kTokenRejectedReason = "refresh token rejected";
// The reason stored for an account that a failure of this kind disables (kTokenRejected class):
// kTokenRejectedReason, or for credentials that cannot obtain a token, the failure's own text.
std::string DisabledReasonFor(const Error& e);
// last_error keeps at most this many bytes of the failure's text.
inline constexpr std::size_t kMaxLastErrorBytes = 512;
// At most kMaxLastErrorBytes of a failure's text, cut before a UTF-8 sequence so a report holding
// it stays valid JSON text.
std::string ErrorExcerpt(std::string_view text);
// The strike-th cooldown in a row (strike 1 is the first): baseSeconds, doubled for each strike
// before it, at most kMaxCooldown.
std::chrono::nanoseconds CooldownFor(double baseSeconds, int strike);

// How a failed exchange counts for its account's health (see the constants above) is its kind's
// Health (common/failure.h): a refused refresh token disables it, a 429 cools it, a 5xx, a 401 or
// 403 or a broken exchange adds to its failure streak; anything else (the client's fault, a local
// one, the store's) is not the account's.
inline Health HealthOf(const Error& e) {
  return MeaningOf(e.kind).health;
}

// The pool's limits; zero values take the defaults 5, 50, 2.0 and kDefaultMaxSessions
// (WithDefaults).
struct PoolConfig {
  std::int64_t MaxInflightPerAccount = 0;  // 0 or less after the defaults: no limit
  std::int64_t MaxGlobalInflight = 0;
  double BusyRetryAfterSeconds = 0;
  // Session bindings kept at most; a new one past it pushes out the least recently used. 0 or
  // less: the default, so the table is never unbounded.
  std::int64_t MaxSessions = 0;
};
inline constexpr std::int64_t kDefaultMaxSessions = 100000;
PoolConfig WithDefaults(PoolConfig cfg);

// The id an account added without one gets: "acct-" and one more than the largest number that an
// id of `ids` carries when read with the scan pattern "acct-%d"; when no number is larger, the
// smallest free one.
std::string NextAccountID(const std::vector<std::string_view>& ids);

// "account <id> not found", of kind kNotFound.
Error AccountNotFound(std::string_view accountID);

// Every error text of a store begins with "store: "; its kind says what it means: kStoreFailed
// (a change not made durable, an answer it should not give), kStoreUnavailable (a shared store
// that cannot be reached now), kNotFound.
inline constexpr std::string_view kStoreErrorPrefix = "store: ";

// ---- leases ----

enum class Refusal { kGlobalCapacity, kAccountCapacity, kNoAccount, kStoreUnavailable };

// The only failure of a lease.
struct PoolCapacityError {
  std::string Scope;  // "global", "account" or "store"
  double RetryAfterSeconds = 0;
  std::string Message;
  Refusal Why = Refusal::kGlobalCapacity;

  const std::string& Error() const { return Message; }
};

inline constexpr std::string_view kGlobalCapacityMessage = "gateway at capacity, please retry";
inline constexpr std::string_view kAccountCapacityMessage = "account at capacity, please retry";
inline constexpr std::string_view kNoAccountMessage = "no available accounts";
// A store that cannot be reached now.
inline constexpr std::string_view kStoreUnavailableMessage =
    "account store unavailable, please retry";

// The refusal with its scope and text; a store that is away is retried after 1 s.
PoolCapacityError Refuse(Refusal why, double retryAfterSeconds);

// How a lease ends, in the store that granted it. Called by the lease only, from its task.
class LeaseHooks {
 public:
  virtual ~LeaseHooks() = default;
  // Gives the slot back; called once.
  virtual void Release() = 0;
  // null: the exchange succeeded; else counted as HealthOf says.
  virtual void Outcome(const Error* failure) = 0;
  // After an Outcome with a refused refresh token: the account's disabled state is stored (or the
  // failure to store it logged) once this ends, unless an operator changed the account since.
  virtual boost::asio::awaitable<void> StoreDisabled() = 0;
};

// One slot on one account for one request. Move-only; the slot is given back by the first
// Release or, at the latest, by the destructor, so no way out of a handler can leak it. Reports
// made after the slot was given back change nothing.
class AccountLease {
 public:
  AccountLease(std::shared_ptr<auth::Authenticator> auth, std::string accountID,
               std::string proxyURL, std::unique_ptr<LeaseHooks> hooks);
  AccountLease(AccountLease&& other) noexcept = default;
  AccountLease& operator=(AccountLease&& other) noexcept;
  AccountLease(const AccountLease&) = delete;
  AccountLease& operator=(const AccountLease&) = delete;
  ~AccountLease() { Release(); }

  // Gives the slot back; later calls do nothing.
  void Release();
  bool Released() const { return hooks_ == nullptr; }
  // Puts `wrap(hooks)` between the lease and its store's hooks: how a layer above the pool learns
  // that a slot came back.
  template <class Wrap>
  void WrapHooks(Wrap wrap) {
    if (hooks_) hooks_ = wrap(std::move(hooks_));
  }

  // What the exchange made on this account came to, for the account's health. Succeeded ends its
  // failure streaks; Failed counts by the error's kind (HealthOf).
  void Succeeded();
  void Failed(const Error& error);
  // After Failed with a refused refresh token: see LeaseHooks::StoreDisabled. A store failure is
  // logged; the account is disabled either way.
  boost::asio::awaitable<void> StoreDisabled();

  std::shared_ptr<auth::Authenticator> Auth;
  std::string AccountID;
  std::string ProxyURL;

 private:
  std::unique_ptr<LeaseHooks> hooks_;  // null once given back
};

// A lease, or the refusal.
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

// ---- reports ----

// An account's state, decided by StateOf alone: every store, report, metric and the dashboard
// take it from there. Only a usable account is given new leases.
enum class AccountState { kUsable, kLocked, kDisabled, kCooling };
// Locked: disabled by an operator (no reason); disabled: by the gateway, for `disabledReason`;
// cooling: until its cooldown ends; else usable.
AccountState StateOf(bool disabled, std::string_view disabledReason, bool cooling);
// "usable", "locked", "disabled", "cooling": the "state" member of a report and the metrics' label.
std::string_view StateName(AccountState state);

// What /health and /ready report.
struct PoolCounts {
  std::int64_t accounts = 0;
  std::int64_t usable = 0;  // neither locked, disabled nor cooling down
};

// One account as the reports show it.
struct AccountReport {
  std::string ID;
  std::string Source;
  bool Disabled = false;
  std::int64_t ActiveSessions = 0;
  std::int64_t TotalRequests = 0;
  std::int64_t InFlight = 0;
  std::int64_t ErrorCount = 0;
  std::string DisabledReason;  // empty: null
  // Set only while the cooldown lasts.
  std::optional<std::chrono::system_clock::time_point> CooldownUntil;
  std::string LastError;                       // empty: null
  AccountState State = AccountState::kUsable;  // StateOf the fields above
};

struct SessionReport {
  std::string SessionID;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point LastUsed;
  std::int64_t RequestCount = 0;
};

// "account_count", "session_count", "global_inflight", "accounts" (each with its "state").
boost::json::object StatusJSON(const std::vector<AccountReport>& accounts,
                               std::int64_t sessionCount, std::int64_t globalInflight);
// "id", "source", "disabled", "total_requests", "error_count", "disabled_reason",
// "cooldown_until", "last_error", "sessions" (times as RFC 3339).
boost::json::object HistoryJSON(const AccountReport& account,
                                const std::vector<SessionReport>& sessions);

// ---- the pool ----

class AccountPool {
 public:
  virtual ~AccountPool() = default;

  // Binds the session to an account (or keeps its binding) and takes a slot on it. Accounts in
  // `tried` (those the request already tried) are passed over; a binding to one of them moves.
  // Both are the caller's, read until the lease comes back: it is awaited at once.
  virtual boost::asio::awaitable<LeaseResult> Lease(std::string_view sessionID,
                                                    std::span<const std::string> tried) = 0;
  // The same without a coroutine, for a pool that answers without waiting; nothing when the
  // lease must be awaited.
  virtual std::optional<LeaseResult> LeaseNow(std::string_view, std::span<const std::string>) {
    return std::nullopt;
  }

  // Adds the account, or replaces the one with that id; an empty id is generated. The id.
  virtual boost::asio::awaitable<Result<std::string>> Add(auth::AuthConfig authCfg,
                                                          std::string source, std::string accountID,
                                                          std::string proxyURL) = 0;
  // Leases held on a removed account stay usable until they are given back.
  virtual boost::asio::awaitable<Result<void>> Remove(std::string accountID) = 0;
  // `reason` empty: an operator's lock.
  virtual boost::asio::awaitable<Result<void>> Lock(std::string accountID, std::string reason) = 0;
  virtual boost::asio::awaitable<Result<void>> Unlock(std::string accountID) = 0;

  virtual boost::asio::awaitable<Result<boost::json::object>> Status() = 0;
  virtual boost::asio::awaitable<Result<boost::json::object>> History(std::string accountID) = 0;
  virtual boost::asio::awaitable<Result<PoolCounts>> Counts() = 0;

  // Replaces the limits (zero values taking the defaults, as at the pool's making) for the leases
  // asked from now on; leases held keep their slots. With a shared store they are this gateway's
  // limits: each replica passes its own.
  virtual void SetLimits(PoolConfig limits) = 0;

  // Ends the background work. Idempotent.
  virtual void Stop() = 0;
  // At exit, once the requests have ended or been cut: makes durable what was asked of the store
  // and gives back what this process holds. Nothing is asked of the pool afterwards. May block
  // the calling thread.
  virtual boost::asio::awaitable<void> Close() = 0;
};

}  // namespace zg::pool
