// The embedded key store: the key contract (key_store.h) in this process's memory and, given the
// pool's SQLite database (pool.dir), in its table client_keys from the first change on.
//
// Thread safety: as KeyStore. Changes run one at a time (an async lock held across the write to
// the database, never a thread lock); each takes effect in memory once it is committed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>

#include "auth/async_mutex.h"
#include "keys/key_index.h"
#include "keys/key_store.h"
#include "pool/clock.h"
#include "pool/periodic.h"
#include "pool/sqlite_store.h"

namespace zg::keys {

class EmbeddedKeyStore final : public KeyStore,
                               public std::enable_shared_from_this<EmbeddedKeyStore> {
 public:
  // Loads the keys of `db` (null: memory only) and, with a database, writes the last uses back
  // every kUsageFlushPeriod on `executor`. Blocks the caller; meant for the start.
  static Result<std::shared_ptr<EmbeddedKeyStore>> Open(std::shared_ptr<pool::SqliteStore> db,
                                                        boost::asio::any_io_executor executor,
                                                        std::shared_ptr<pool::Clock> clock);
  ~EmbeddedKeyStore() override;

  boost::asio::awaitable<Result<CreatedKey>> Create(NewKey asked) override;
  boost::asio::awaitable<Result<std::vector<KeyRecord>>> List() override;
  boost::asio::awaitable<Result<KeyRecord>> Get(std::string id) override;
  boost::asio::awaitable<Result<KeyRecord>> Update(std::string id, KeyPatch patch) override;
  boost::asio::awaitable<Result<void>> Revoke(std::string id) override;
  boost::asio::awaitable<Result<void>> FlushUsage() override;
  boost::asio::awaitable<Result<void>> AddHourlyUsage(std::vector<UsageRow> rows) override;
  boost::asio::awaitable<Result<std::vector<UsageRow>>> ReadHourlyUsage(std::int64_t fromHour,
                                                                        std::string key) override;
  std::shared_ptr<const KeyRecord> Find(std::string_view secret) override {
    return index_.Find(secret);
  }
  bool Any() const override { return !index_.Empty(); }
  void Stop() override;

  // Public for make_shared; use Open.
  EmbeddedKeyStore(std::shared_ptr<pool::SqliteStore> db, std::shared_ptr<pool::Clock> clock);

 private:
  std::shared_ptr<pool::SqliteStore> db_;  // null: memory only
  std::shared_ptr<pool::Clock> clock_;
  KeyIndex index_;
  auth::AsyncMutex changes_;  // one change at a time, held across its commit
  std::shared_ptr<pool::PeriodicTask> flusher_;
  // The first hour still kept.
  std::int64_t keepFrom() const;
  // Hourly usage without a database: (hour, key, account, model) in order.
  std::mutex usageMu_;
  std::map<std::tuple<std::int64_t, std::string, std::string, std::string>, UsageCounts> usage_;
};

}  // namespace zg::keys
