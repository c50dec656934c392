// A managed key's limits counted in Redis, for every replica pointed at it: the admission rule of
// EmbeddedKeyLimiter decided by one script (lua/admit.lua), so concurrent requests through any
// replicas never all pass the same check. Each reservation carries an expiry that its replica
// renews while the request runs, as the pool's leases are renewed; a replica that dies stops
// renewing, and the next script to read the key's counts gives its reservations back. Settling
// (or giving back) is one script, sent without waiting for its reply. While Redis cannot be
// reached a request is refused with kUnavailable; an admission whose reply was lost (it may have
// reserved all the same) is given back by the next renewal once Redis answers again.
//
// Thread safety: as KeyLimiter; Admit and Usage on one of the Redis client's executors.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "keys/limiter.h"
#include "pool/clock.h"
#include "pool/periodic.h"
#include "redis/client.h"

namespace zg::keys {

class RedisKeyLimiter final : public KeyLimiter {
 public:
  // Starts the renewal of this replica's reservations on `executor`, one of the client's, a few
  // times per `expiry`. `clock` null: the scripts go by the Redis server's time, the same for
  // every replica.
  // `renewals`, when given, carries the renewals (on `executor`'s connection) apart from the
  // admissions: behind a burst of admissions on one connection a renewal can come later than the
  // expiry, and a live request's reservation would lapse.
  static std::shared_ptr<RedisKeyLimiter> New(std::shared_ptr<redis::Client> client,
                                              boost::asio::any_io_executor executor,
                                              std::shared_ptr<pool::Clock> clock,
                                              std::chrono::milliseconds expiry,
                                              std::shared_ptr<redis::Client> renewals = nullptr);
  ~RedisKeyLimiter() override;

  boost::asio::awaitable<std::variant<Reservation, Refused>> Admit(const KeyRecord& key,
                                                                   std::string_view model,
                                                                   std::int64_t estimate) override;
  boost::asio::awaitable<Result<KeyUsageNow>> Usage(std::string keyID) override;

  // Renews every reservation this replica holds, and gives back those an admission may have
  // made without its reply reaching this replica; the renewal task calls it.
  boost::asio::awaitable<void> RenewReservations();
  // Ends the renewal; reservations still held expire in Redis.
  void Stop();

  struct Shared;  // what reservations settle through; outlives the limiter while they do

 private:
  explicit RedisKeyLimiter(std::shared_ptr<Shared> shared);
  boost::asio::awaitable<void> giveBackUnanswered();

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<pool::PeriodicTask> renew_;  // set once at creation
};

}  // namespace zg::keys
