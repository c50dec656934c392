// Admission of a managed key's requests by its limits: the chat routes ask it before any lease
// (handlers/chat_pipeline.h). EmbeddedKeyLimiter counts in this process; RedisKeyLimiter
// (redis_limiter.h) in Redis, for every replica at once, by the same rule. A request is admitted
// only if every limit has room for its reservation beside every reservation still in flight,
// decided in one step (one lock here, one script in Redis), so concurrent requests can never all
// pass the same check and overshoot a cap:
//
// - requests_per_minute: requests admitted over the sliding last 60 s (a request counts once
//   admitted, however it ends);
// - tokens_per_minute: the tokens of those requests, each its reservation until settled, then
//   what it used;
// - tokens_per_day: the same over the UTC day the request was admitted in;
// - max_inflight: reservations not yet settled or given back;
// - models: the names clients ask for, exact or with a trailing '*'; empty allows every model.
//
// Time is the clock's wall time, so a test moves the windows and the day by hand.
//
// Thread safety: Admit and Usage from any thread; a Reservation is used by one task at a time
// and may outlive the limiter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/string_hash.h"
#include "keys/key_store.h"
#include "pool/clock.h"

namespace zg::keys {

// Whether `model` is one of `allowed` (exact, or a prefix before a trailing '*'); an empty list
// allows every model.
bool ModelAllowed(const std::vector<std::string>& allowed, std::string_view model);

// kUnavailable: the counts could not be read (Redis away); nothing was reserved.
enum class LimitRefusal {
  kModel,
  kInflight,
  kRequestsPerMinute,
  kTokensPerMinute,
  kTokensPerDay,
  kUnavailable,
};

struct Refused {
  LimitRefusal Why = LimitRefusal::kModel;
  // When the limit has room for the reservation again; for kInflight a second (it frees when a
  // request ends), 0 for kModel. A reservation larger than its per-minute cap waits a whole
  // window.
  double RetryAfterSeconds = 0;
  std::string Message;
};

namespace detail {
// Where a reservation is settled: the limiter that made it.
class Settler {
 public:
  virtual ~Settler() = default;
  virtual void settle(const std::string& keyID, std::uint64_t seq, std::int64_t input,
                      std::int64_t output) = 0;
};
struct LimiterState;
}  // namespace detail

// One admitted request's hold on its key's limits. Move-only; settled once, by Settle, or given
// back by its destructor, so no way out of a request can leak it.
class Reservation {
 public:
  Reservation(std::shared_ptr<detail::Settler> state, std::string keyID, std::uint64_t seq);
  Reservation(Reservation&& other) noexcept = default;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { GiveBack(); }

  // The request ended having used these tokens (as the upstream reported them, or what was
  // relayed); their sum replaces the reservation in the counts.
  void Settle(std::int64_t inputTokens, std::int64_t outputTokens);
  // The request ended without using anything: its tokens come back; it still counts as a request.
  void GiveBack() { Settle(0, 0); }
  bool Done() const { return state_ == nullptr; }

 private:
  std::shared_ptr<detail::Settler> state_;  // null once settled
  std::string keyID_;
  std::uint64_t seq_ = 0;
};

// A key's counts now, for its record. Tokens* are what the limits count (reservations until
// settled, then what was used); Input*/Output* what settled requests used.
struct KeyUsageNow {
  std::int64_t RequestsMinute = 0;
  std::int64_t TokensMinute = 0;
  std::int64_t InputMinute = 0;
  std::int64_t OutputMinute = 0;
  std::int64_t RequestsDay = 0;
  std::int64_t TokensDay = 0;
  std::int64_t InputDay = 0;
  std::int64_t OutputDay = 0;
  std::int64_t Inflight = 0;
};

class KeyLimiter {
 public:
  virtual ~KeyLimiter() = default;

  // Admits a request of `key` for `model` that reserves `estimate` tokens, or says which limit
  // refuses it (checked in the order of LimitRefusal).
  virtual boost::asio::awaitable<std::variant<Reservation, Refused>> Admit(
      const KeyRecord& key, std::string_view model, std::int64_t estimate) = 0;
  // The key's counts now; zero for a key never admitted.
  virtual boost::asio::awaitable<Result<KeyUsageNow>> Usage(std::string keyID) = 0;
};

// The counts in this process, under one lock.
class EmbeddedKeyLimiter final : public KeyLimiter {
 public:
  explicit EmbeddedKeyLimiter(std::shared_ptr<pool::Clock> clock);

  boost::asio::awaitable<std::variant<Reservation, Refused>> Admit(const KeyRecord& key,
                                                                   std::string_view model,
                                                                   std::int64_t estimate) override;
  boost::asio::awaitable<Result<KeyUsageNow>> Usage(std::string keyID) override;

  // The same, without a coroutine.
  std::variant<Reservation, Refused> AdmitNow(const KeyRecord& key, std::string_view model,
                                              std::int64_t estimate);
  KeyUsageNow UsageOf(std::string_view keyID) const;

 private:
  std::shared_ptr<detail::LimiterState> state_;
};

}  // namespace zg::keys
