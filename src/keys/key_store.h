// Managed client keys: named keys that open the chat routes beside the configured API keys, made,
// changed and revoked over the administration API. Two stores implement the contract: the
// embedded one (EmbeddedKeyStore: memory, kept in the pool's SQLite database when pool.dir is
// set) and the Redis one (RedisKeyStore: shared by every gateway on that server). The process
// makes one where it makes the pool (handlers/service_context.cpp); one table of cases
// (tests/keys/key_contract_test.cpp) runs against each.
//
// What it promises:
// - A secret is "zk-" and the base64url (no padding) of 32 random bytes: 46 characters. It is
//   handed out once, by Create; the store keeps only its SHA-256, and the record its first
//   kPrefixLength characters (with "zk-") to recognise it by.
// - Names are unique: Create or Update with a name another key holds fails with kConflict.
//   Unknown ids fail with kNotFound. Inputs are checked before they reach a store (key_json.h).
// - Create, Update and Revoke answer once the change is durable in the store; this store's
//   Find sees it at once, another replica's within kReplicaRefresh. Revoke deletes the record:
//   the key is refused from then on, and a request it opened before runs to its end.
// - Find(secret) is the request path's check: no store round trip, a lookup by the secret's
//   SHA-256 in memory. A key that is unknown, disabled or expired (by the store's clock) is
//   refused. An accepted one has its last_used_at set to now in memory; it reaches the store in
//   batches (FlushUsage, run by the store once a second and at Close), never per request.
// - Any() says whether a record exists (enabled or not): once one does, the chat routes ask for
//   a key even where no API key is configured.
// - Hourly usage (requests, errors, tokens per key x account x model x UTC hour) is added to,
//   never replaced, so batches from any number of replicas sum; rows older than the retention
//   are dropped by the store.
//
// Thread safety: every operation may be called from any thread and any number of tasks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "common/result.h"
#include "guards/apikey.h"

namespace zg::keys {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kSecretScheme = "zk-";
// "zk-" and 43 characters of base64url.
inline constexpr std::size_t kSecretLength = 46;
// The record's prefix: "zk-" and the first 8 characters after it (48 of the 256 bits).
inline constexpr std::size_t kPrefixLength = 11;
// How soon a change made through one replica holds on every other.
inline constexpr std::chrono::seconds kReplicaRefresh{1};
// How often the last use of keys is written back.
inline constexpr std::chrono::seconds kUsageFlushPeriod{1};

// A key's limits; absent: no limit. Enforced by the admission of chat requests.
struct KeyLimits {
  std::optional<std::int64_t> RequestsPerMinute{};
  std::optional<std::int64_t> TokensPerMinute{};
  std::optional<std::int64_t> TokensPerDay{};
  std::optional<std::int64_t> MaxInflight{};
  bool operator==(const KeyLimits&) const = default;
};

struct KeyRecord {
  std::string ID{};
  std::string Name{};
  std::string Prefix{};
  TimePoint CreatedAt{};
  std::optional<TimePoint> LastUsedAt{};
  std::optional<TimePoint> ExpiresAt{};
  bool Disabled = false;
  std::vector<std::string> Models;  // empty: every model
  KeyLimits Limits{};
};

// What a new key is made with.
struct NewKey {
  std::string Name{};
  std::vector<std::string> Models{};
  std::optional<TimePoint> ExpiresAt{};
  KeyLimits Limits{};
};

// A change to a key: each member absent leaves its field as it is; an inner absent value clears
// the field (no expiry, no such limit).
struct KeyPatch {
  std::optional<std::string> Name{};
  std::optional<std::vector<std::string>> Models{};
  std::optional<std::optional<TimePoint>> ExpiresAt{};
  std::optional<bool> Disabled{};
  std::optional<std::optional<std::int64_t>> RequestsPerMinute{};
  std::optional<std::optional<std::int64_t>> TokensPerMinute{};
  std::optional<std::optional<std::int64_t>> TokensPerDay{};
  std::optional<std::optional<std::int64_t>> MaxInflight{};
};

// The record with the patch applied.
KeyRecord Patched(KeyRecord record, const KeyPatch& patch);

// A key just made: its record and its secret, which is never shown again.
struct CreatedKey {
  KeyRecord Record;
  std::string Secret;
};

// A new secret from OpenSSL's generator; an error when it has no entropy.
Result<std::string> NewSecret();
// A new record id: "key-" and 16 hex digits.
Result<std::string> NewKeyID();
// The record of a key made `now` as `asked` says, with a new id and the prefix of `secret`. Times
// are kept to the millisecond, as the stores keep them, so a record reads the same once stored.
Result<KeyRecord> NewKeyRecord(NewKey asked, std::string_view secret, TimePoint now);
// The SHA-256 of a secret, as 32 bytes (the in-memory index) or 64 hex digits (the stores).
std::string SecretDigest(std::string_view secret);
std::string SecretDigestHex(std::string_view secret);
// Whether `presented` has the shape of a secret ("zk-", 43 base64url characters).
bool LooksLikeSecret(std::string_view presented);

// "<kind> <id> not found", of kind kNotFound; "key name <name> is in use", of kind kConflict.
Error KeyNotFound(std::string_view id);
Error NameInUse(std::string_view name);

// Unix milliseconds, as the stores keep times.
std::int64_t ToMillis(TimePoint t);
TimePoint FromMillis(std::int64_t ms);

// What one key used through one account for one model in one UTC hour.
struct UsageCounts {
  std::int64_t Requests = 0;
  std::int64_t Errors = 0;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  UsageCounts& operator+=(const UsageCounts& o) {
    Requests += o.Requests;
    Errors += o.Errors;
    InputTokens += o.InputTokens;
    OutputTokens += o.OutputTokens;
    return *this;
  }
  bool operator==(const UsageCounts&) const = default;
};

struct UsageRow {
  std::int64_t Hour = 0;  // Unix seconds at the start of the UTC hour
  std::string Key;        // a managed key's id, ConfiguredKeyLabel's label, or kAnonymousKey
  std::string Account;    // empty: refused before an account was leased
  std::string Model;      // as the client asked for it
  UsageCounts Counts{};
  bool operator==(const UsageRow&) const = default;
};

// The key of requests on routes open to anyone (no key configured or made).
inline constexpr std::string_view kAnonymousKey = "anonymous";
// How long hourly usage is kept when nothing else is set.
inline constexpr std::chrono::hours kDefaultUsageRetention{24 * 90};

// The name a configured API key is counted under: "apikey-" and the first 8 hex digits of its
// SHA-256, which tells the keys of a configuration apart without revealing any.
std::string ConfiguredKeyLabel(std::string_view key);
// The start of the UTC hour `t` falls in, in Unix seconds.
std::int64_t HourOf(TimePoint t);

class KeyStore : public guards::ManagedKeys {
 public:
  ~KeyStore() override = default;

  virtual boost::asio::awaitable<Result<CreatedKey>> Create(NewKey asked) = 0;
  // In the order they were made.
  virtual boost::asio::awaitable<Result<std::vector<KeyRecord>>> List() = 0;
  virtual boost::asio::awaitable<Result<KeyRecord>> Get(std::string id) = 0;
  // The record as it is after the change.
  virtual boost::asio::awaitable<Result<KeyRecord>> Update(std::string id, KeyPatch patch) = 0;
  virtual boost::asio::awaitable<Result<void>> Revoke(std::string id) = 0;
  // Writes back the last uses Find recorded since the previous flush.
  virtual boost::asio::awaitable<Result<void>> FlushUsage() = 0;
  // Adds the rows' counts to what is kept for their hour, key, account and model.
  virtual boost::asio::awaitable<Result<void>> AddHourlyUsage(std::vector<UsageRow> rows) = 0;
  // The rows of the hours from `fromHour` on (Unix seconds), newest hour first; of `key` alone
  // unless it is empty.
  virtual boost::asio::awaitable<Result<std::vector<UsageRow>>> ReadHourlyUsage(
      std::int64_t fromHour, std::string key) = 0;
  // How long hourly usage is kept (the rows of an hour that ended longer ago are dropped). Set
  // before serving, and again by a reload: any thread.
  void SetUsageRetention(std::chrono::hours retention) {
    retention_.store(retention.count(), std::memory_order_relaxed);
  }
  std::chrono::hours UsageRetention() const {
    return std::chrono::hours(retention_.load(std::memory_order_relaxed));
  }

  // The record of a usable key with this secret, or null (also guards::ManagedKeys).
  std::shared_ptr<const KeyRecord> Find(std::string_view secret) override = 0;
  // Whether any record exists.
  virtual bool Any() const = 0;

  // guards::ManagedKeys.
  bool Active() const override { return Any(); }

  // Ends the background work. Idempotent.
  virtual void Stop() = 0;
  // At exit: stops and writes back what is left (a failure is logged). Nothing is asked of the
  // store afterwards.
  boost::asio::awaitable<void> Close();

 private:
  std::atomic<std::chrono::hours::rep> retention_{kDefaultUsageRetention.count()};
};

}  // namespace zg::keys
