// The Redis key store: the key contract (key_store.h) in a Redis server, shared by every gateway
// pointed at it. Each change is one Lua script (lua/), so names stay unique across replicas; a
// change of a record read before is refused by the script and read again, so concurrent changes
// through two replicas never undo one another.
//
// Every replica keeps all records in memory (KeyIndex), which is what the request path reads.
// A change made here is applied to it at once; a change made elsewhere is seen within
// kReplicaRefresh: every kRefreshPeriod the replica reads the change count zg:k:ver (one GET) and
// reads every record again (one script) only when it moved. Get and List do the same first, so
// the administration reads what Redis holds. While Redis cannot be reached, the last reading
// stays in force. Until the first reading succeeds the store is not Ready: the key guard makes a
// request without a configured key wait for one reading (503 when Redis cannot be read), so a
// replica that starts while Redis is away never lets a keyless request in.
//
// Thread safety: as KeyStore; called from the Redis client's executors.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "auth/async_mutex.h"
#include "keys/key_index.h"
#include "keys/key_store.h"
#include "pool/clock.h"
#include "pool/periodic.h"
#include "redis/client.h"

namespace zg::keys {

// How often a replica looks for changes made elsewhere: twice within kReplicaRefresh.
inline constexpr std::chrono::milliseconds kRefreshPeriod{500};

// A record as Redis keeps it (JSON: the secret's SHA-256 in hex, times in Unix ms), and back.
std::string StoredText(const KeyRecord& record, std::string_view digestHex);
Result<IndexedKey> ParseStored(std::string_view id, std::string_view text);

class RedisKeyStore final : public KeyStore, public std::enable_shared_from_this<RedisKeyStore> {
 public:
  // Starts the refresh and the write-back of last uses on `executor`, one of the client's. The
  // first reading is the first refresh's.
  static std::shared_ptr<RedisKeyStore> New(std::shared_ptr<redis::Client> client,
                                            boost::asio::any_io_executor executor,
                                            std::shared_ptr<pool::Clock> clock);
  RedisKeyStore(std::shared_ptr<redis::Client> client, std::shared_ptr<pool::Clock> clock);
  ~RedisKeyStore() override;

  boost::asio::awaitable<Result<CreatedKey>> Create(NewKey asked) override;
  boost::asio::awaitable<Result<std::vector<KeyRecord>>> List() override;
  boost::asio::awaitable<Result<KeyRecord>> Get(std::string id) override;
  boost::asio::awaitable<Result<KeyRecord>> Update(std::string id, KeyPatch patch) override;
  boost::asio::awaitable<Result<void>> Revoke(std::string id) override;
  boost::asio::awaitable<Result<void>> FlushUsage() override;
  boost::asio::awaitable<Result<void>> AddHourlyUsage(std::vector<UsageRow> rows) override;
  boost::asio::awaitable<Result<std::vector<UsageRow>>> ReadHourlyUsage(std::int64_t fromHour,
                                                                        std::string key) override;
  std::shared_ptr<const KeyRecord> Find(std::string_view secret) override;
  bool Any() const override;
  bool Ready() const override { return Loaded(); }
  boost::asio::awaitable<bool> BecomeReady() override;
  void Stop() override;

  // Reads every record again when the change count moved since the last reading.
  boost::asio::awaitable<Result<void>> Refresh();
  // Whether a reading has succeeded.
  bool Loaded() const { return loaded_.load(); }

 private:
  boost::asio::awaitable<Result<void>> reload();

  const std::shared_ptr<redis::Client> client_;
  const std::shared_ptr<pool::Clock> clock_;
  KeyIndex index_;
  std::atomic<bool> loaded_{false};  // a reading has succeeded
  std::mutex mu_;                    // guards version_
  std::string version_;              // zg:k:ver at the last reading
  auth::AsyncMutex reading_;         // one reading at a time
  std::shared_ptr<pool::PeriodicTask> refresher_, flusher_;
};

}  // namespace zg::keys
