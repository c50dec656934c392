#include "guards/redis_window.h"

#include <random>

namespace zg::guards {

namespace {

// ARGV: client key, limit, window ms, member. A refused request is not recorded. The key expires
// with the window, so clients that went away leave nothing behind.
const redis::Script& windowScript() {
  static const redis::Script s(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local key = 'zg:rl:' .. ARGV[1]
redis.call('ZREMRANGEBYSCORE', key, '-inf', now - tonumber(ARGV[3]))
if redis.call('ZCARD', key) >= tonumber(ARGV[2]) then return 0 end
redis.call('ZADD', key, now, ARGV[4])
redis.call('PEXPIRE', key, ARGV[3])
return 1
)lua");
  return s;
}

std::string randomPrefix() {
  std::random_device device;
  return std::to_string(device()) + "-" + std::to_string(device()) + "-";
}

}  // namespace

RedisWindow::RedisWindow(std::shared_ptr<redis::Client> client)
    : client_(std::move(client)), prefix_(randomPrefix()) {}

boost::asio::awaitable<Result<bool>> RedisWindow::Allow(std::string key, int64_t limit,
                                                        std::chrono::milliseconds window) {
  std::vector<std::string> args{std::move(key), std::to_string(limit),
                                std::to_string(window.count()),
                                prefix_ + std::to_string(next_.fetch_add(1))};
  Result<redis::Reply> reply = co_await client_->Eval(windowScript(), {}, std::move(args));
  if (!reply) co_return reply.error().Wrap("rate limit window");
  co_return reply->integer == 1;
}

}  // namespace zg::guards
