// The rate limiter's window in Redis, shared by every gateway on the same server: one sorted set
// per client key holding the times of its accepted requests, trimmed and checked by one script.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "guards/ratelimit.h"
#include "redis/client.h"

namespace zg::guards {

class RedisWindow final : public SharedWindow {
 public:
  explicit RedisWindow(std::shared_ptr<redis::Client> client);
  boost::asio::awaitable<Result<bool>> Allow(std::string key, int64_t limit,
                                             std::chrono::milliseconds window) override;

 private:
  const std::shared_ptr<redis::Client> client_;
  const std::string prefix_;            // random per process: members of gateways never meet
  std::atomic<std::uint64_t> next_{0};  // makes each member unique within the process
};

}  // namespace zg::guards
