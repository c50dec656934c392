#include "guards/ratelimit.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zg::guards {

RateLimiter::RateLimiter(int64_t limit, Clock::duration window,
                         const std::vector<std::string>& trustedProxies, Now now)
    : limit_(limit), window_(window), now_(std::move(now)) {
  for (const auto& p : trustedProxies) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(p, ec);
    if (!ec) trustedProxies_.push_back(addr);  // an entry that is not an address matches nothing
  }
}

std::string RateLimiter::ClientKey(std::string_view peer, std::string_view forwardedFor) const {
  if (trustedProxies_.empty() || forwardedFor.empty()) return std::string(peer);
  std::string_view host = peer.substr(0, peer.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::string(peer);
  if (std::find(trustedProxies_.begin(), trustedProxies_.end(), addr) == trustedProxies_.end()) {
    return std::string(peer);
  }
  return std::string(forwardedFor);
}

bool RateLimiter::Allow(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  const auto cutoff = now - window_;
  auto it = requests_.find(key);
  if (it == requests_.end()) {
    it = requests_.try_emplace(key).first;
  }
  auto& times = it->second;
  auto firstKept = std::find_if(times.begin(), times.end(), [&](auto t) { return t > cutoff; });
  const auto kept = static_cast<int64_t>(times.end() - firstKept);
  if (kept >= limit_) {
    return false;  // a refused request is not recorded, and the list stays as it was
  }
  times.erase(times.begin(), firstKept);
  times.push_back(now);
  return true;
}

void RateLimiter::cleanup() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  for (auto it = requests_.begin(); it != requests_.end();) {
    auto& times = it->second;
    times.erase(times.begin(), std::find_if(times.begin(), times.end(),
                                            [&](auto t) { return now - t < window_; }));
    if (times.empty()) {
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t RateLimiter::KeyCount() {
  std::lock_guard lock(mu_);
  return requests_.size();
}

server::Handler RateLimiter::Handle(server::Handler next) {
  return [this, next = std::move(next)](server::Request& r,
                                        server::Response& w) -> boost::asio::awaitable<void> {
    if (limit_ <= 0 || Allow(ClientKey(r.PeerAddress(), r.Header("X-Forwarded-For")))) {
      co_await next(r, w);
      co_return;
    }
    w.SetHeader("Retry-After", "60");
    server::WritePlainError(
        w, 429, R"({"error":{"message":"Rate limit exceeded","type":"rate_limit_error"}})");
  };
}

namespace {
boost::asio::awaitable<void> cleanupLoop(std::shared_ptr<RateLimiter> limiter) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    timer.expires_after(std::chrono::minutes(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
    limiter->cleanup();
  }
}
}  // namespace

std::shared_ptr<RateLimiter> NewRateLimiter(int64_t limit, std::chrono::seconds window,
                                            const std::vector<std::string>& trustedProxies,
                                            boost::asio::any_io_executor exec) {
  auto limiter = std::make_shared<RateLimiter>(limit, window, trustedProxies);
  boost::asio::co_spawn(exec, cleanupLoop(limiter), boost::asio::detached);
  return limiter;
}

}  // namespace zg::guards
