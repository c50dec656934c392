#include "guards/ratelimit.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>

#include "common/log.h"

namespace zg::guards {

namespace {

// The peer's IP address: the address text without its port and brackets.
std::string_view peerHost(std::string_view peer) {
  std::string_view host = peer.substr(0, peer.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// Every X-Forwarded-For header of the request, in order, joined by commas: a proxy may add its
// own header line instead of extending the one it was sent.
std::string forwardedFor(const server::Request& r) {
  std::string joined;
  auto range = r.Headers().equal_range("X-Forwarded-For");
  for (auto it = range.first; it != range.second; ++it) {
    if (!joined.empty()) joined += ',';
    joined.append(it->value());
  }
  return joined;
}

}  // namespace

RateLimiter::RateLimiter(int64_t limit, Clock::duration window,
                         const std::vector<std::string>& trustedProxies, Now now,
                         int64_t maxClients)
    : limit_(limit), window_(window), now_(std::move(now)), maxClients_(maxClients) {
  for (const auto& p : trustedProxies) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(p, ec);
    if (!ec) trustedProxies_.push_back(addr);  // an entry that is not an address matches nothing
  }
}

std::string RateLimiter::ClientKey(std::string_view peer, std::string_view forwardedFor) const {
  if (trustedProxies_.empty() || forwardedFor.empty() || !trusted(peerHost(peer))) {
    return std::string(peer);
  }
  // Each proxy appends the address it saw, so the entries a trusted proxy wrote are on the right
  // and everything left of them is the client's to choose. The client is the right-most entry
  // that is not one of our proxies.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!forwardedFor.empty()) {
    const size_t comma = forwardedFor.rfind(',');
    std::string_view entry =
        comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1);
    forwardedFor =
        comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
    while (!entry.empty() && blank(entry.front())) entry.remove_prefix(1);
    while (!entry.empty() && blank(entry.back())) entry.remove_suffix(1);
    if (entry.empty()) continue;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(entry), ec);
    if (ec) {
      // Not an address: no proxy of ours wrote it, so it is the client's. Capped, since a key
      // whose size the client chooses would let it grow the limiter's memory.
      return std::string(entry.substr(0, kMaxForwardedKeyBytes));
    }
    if (!trusted(addr)) return addr.to_string();  // one spelling per address
  }
  return std::string(peer);  // only our proxies: the request came from one of them
}

bool RateLimiter::trusted(const boost::asio::ip::address& addr) const {
  return std::find(trustedProxies_.begin(), trustedProxies_.end(), addr) != trustedProxies_.end();
}

bool RateLimiter::trusted(std::string_view host) const {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && trusted(addr);
}

bool RateLimiter::Allow(std::string_view key) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  const auto cutoff = now - window_;
  Recent::iterator node;
  if (auto it = requests_.find(key); it != requests_.end()) {
    node = it->second;
    recent_.splice(recent_.begin(), recent_, node);  // seen now; iterators stay valid
  } else if (maxClients_ > 0 && requests_.size() >= static_cast<uint64_t>(maxClients_)) {
    // Full: the least recently seen client makes room, and its list and map nodes are reused
    // for the new key, so a full limiter allocates no nodes.
    std::string fresh(key);  // the one step that may throw; nothing is changed yet
    node = std::prev(recent_.end());
    auto entry = requests_.extract(std::string_view(node->key));
    node->key.swap(fresh);
    node->times.clear();
    entry.key() = node->key;
    requests_.insert(std::move(entry));
    recent_.splice(recent_.begin(), recent_, node);
  } else {
    recent_.push_front(Client{std::string(key), {}});
    node = recent_.begin();
    try {
      requests_.emplace(node->key, node);
    } catch (...) {
      recent_.pop_front();
      throw;
    }
  }
  auto& times = node->times;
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
  for (auto it = recent_.begin(); it != recent_.end();) {
    auto& times = it->times;
    times.erase(times.begin(), std::find_if(times.begin(), times.end(),
                                            [&](auto t) { return now - t < window_; }));
    if (times.empty()) {
      requests_.erase(std::string_view(it->key));  // before the node that holds the key's text
      it = recent_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t RateLimiter::KeyCount() {
  std::lock_guard lock(mu_);
  return requests_.size();
}

boost::asio::awaitable<bool> RateLimiter::allow(std::string key) {
  if (shared_) {
    auto window = std::chrono::duration_cast<std::chrono::milliseconds>(window_);
    Result<bool> allowed = co_await shared_->Allow(key, limit_, window);
    if (allowed) {
      if (sharedDown_.load(std::memory_order_relaxed)) sharedDown_.store(false);
      co_return *allowed;
    }
    if (!sharedDown_.exchange(true)) {
      LogLine("Rate limit: shared window unavailable, counting locally: " + allowed.error().text);
    }
  }
  co_return Allow(key);
}

server::Handler RateLimiter::Handle(server::Handler next) {
  return [this, next = std::move(next)](server::Request& r,
                                        server::Response& w) -> boost::asio::awaitable<void> {
    if (limit_ <= 0 || co_await allow(ClientKey(r.PeerAddress(), forwardedFor(r)))) {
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
                                            boost::asio::any_io_executor exec, int64_t maxClients) {
  auto limiter = std::make_shared<RateLimiter>(
      limit, window, trustedProxies, [] { return RateLimiter::Clock::now(); }, maxClients);
  boost::asio::co_spawn(exec, cleanupLoop(limiter), boost::asio::detached);
  return limiter;
}

}  // namespace zg::guards
