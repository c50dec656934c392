// Hourly usage as the request path sees it, gathered in memory and added to the key store in
// batches: a finished chat request costs one lookup in a map of its thread's slot, never a store
// round trip of its own. The batches go out every kUsageFlushPeriod and at Close; a batch the
// store refused (Redis away) is added to the next one, up to kMaxPendingUsageRows rows (past that
// the rows of the batch are dropped, with one line in the log).
//
// Thread safety: Record from any thread (each thread has a slot, locked only against the
// flusher); Flush, Close and Stop from any task (flushes run one at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/async_mutex.h"
#include "common/result.h"
#include "common/string_hash.h"
#include "keys/key_store.h"
#include "pool/clock.h"
#include "pool/periodic.h"

namespace zg::keys {

inline constexpr std::size_t kMaxPendingUsageRows = 100000;
// Model names are the client's: longer ones are counted under their first this many bytes.
inline constexpr std::size_t kMaxUsageModelLength = 128;

class UsageRecorder : public std::enable_shared_from_this<UsageRecorder> {
 public:
  // Flushes to `store` every kUsageFlushPeriod on `executor` (none: only Flush and Close write).
  static std::shared_ptr<UsageRecorder> New(std::shared_ptr<KeyStore> store,
                                            std::shared_ptr<pool::Clock> clock,
                                            std::optional<boost::asio::any_io_executor> executor);
  UsageRecorder(std::shared_ptr<KeyStore> store, std::shared_ptr<pool::Clock> clock);
  ~UsageRecorder();

  // Counts one finished request in the hour it finished in.
  void Record(std::string_view key, std::string_view account, std::string_view model,
              const UsageCounts& counts);
  // Adds what was gathered to the store.
  boost::asio::awaitable<Result<void>> Flush();
  // Ends the periodic flush. Idempotent.
  void Stop();
  // At exit: stops and flushes what is left (a failure is logged).
  boost::asio::awaitable<void> Close();

 private:
  struct Slot {
    std::mutex mu;
    StringMap<UsageRow> rows;  // by the row's identity (hour, key, account, model)
  };
  Slot& local();

  const std::shared_ptr<KeyStore> store_;
  const std::shared_ptr<pool::Clock> clock_;
  std::vector<Slot> slots_;
  auth::AsyncMutex flushing_;      // one flush at a time; guards pending_ and dropWarned_
  std::vector<UsageRow> pending_;  // refused by the store, for the next flush
  bool dropWarned_ = false;
  std::shared_ptr<pool::PeriodicTask> flusher_;
};

}  // namespace zg::keys
