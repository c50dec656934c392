#include "guards/redis_window.h"

#include <random>

#include "guards/redis_window_script.h"

namespace zg::guards {

namespace {

const redis::Script& windowScript() {
  static const redis::Script s{std::string(lua::kWindow)};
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
