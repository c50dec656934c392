#include "guards/ratelimit.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <iterator>
#include <optional>

#include "common/hex.h"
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

namespace {

// An IPv4-mapped IPv6 address as the IPv4 address it holds; any other as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

// A prefix length: decimal digits only, up to `most`.
std::optional<unsigned> prefixLength(std::string_view text, unsigned most) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > most) return std::nullopt;
  return n;
}

bool samePrefix(const unsigned char* a, const unsigned char* b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

TrustedProxies::TrustedProxies(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const size_t slash = entry.find('/');
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(entry.substr(0, slash), ec);
    if (ec) {
      ignored_.push_back(entry);
      continue;
    }
    Range r;
    unsigned most = addr.is_v4() ? 32 : 128;
    if (slash != std::string::npos) {
      auto prefix = prefixLength(std::string_view(entry).substr(slash + 1), most);
      if (!prefix) {
        ignored_.push_back(entry);
        continue;
      }
      r.prefix = *prefix;
    } else {
      r.prefix = most;
    }
    if (addr.is_v6() && addr.to_v6().is_v4_mapped() && r.prefix >= 96) {
      addr = unmapped(addr);
      r.prefix -= 96;
    }
    r.v4 = addr.is_v4();
    if (r.v4) {
      const auto b = addr.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), r.bytes.begin());
    } else {
      r.bytes = addr.to_v6().to_bytes();
    }
    ranges_.push_back(r);
  }
}

bool TrustedProxies::Contains(const boost::asio::ip::address& given) const {
  const auto addr = unmapped(given);
  std::array<unsigned char, 16> bytes{};
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  } else {
    bytes = addr.to_v6().to_bytes();
  }
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) {
    return r.v4 == addr.is_v4() && samePrefix(r.bytes.data(), bytes.data(), r.prefix);
  });
}

std::string IgnoredProxyWarning(std::string_view entry) {
  std::string shown;
  for (char c : entry.substr(0, 64)) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      shown += "\\x";
      AppendHex(shown, static_cast<unsigned char>(c));
    } else {
      shown += c;
    }
  }
  if (entry.size() > 64) shown += "...";
  return "Warning: rateLimit.trustedProxies: \"" + shown +
         "\" is neither an IP address nor a CIDR range; ignored";
}

RateLimiter::RateLimiter(int64_t limit, Clock::duration window,
                         const std::vector<std::string>& trustedProxies, Now now,
                         int64_t maxClients)
    : settings_(limit, trustedProxies, maxClients), window_(window), now_(std::move(now)) {}

namespace {

bool trustedHost(const TrustedProxies& trusted, std::string_view host) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && trusted.Contains(addr);
}

}  // namespace

std::string RateLimiter::ClientKey(std::string_view peer, std::string_view forwardedFor,
                                   const TrustedProxies& trusted) {
  if (trusted.Empty() || forwardedFor.empty() || !trustedHost(trusted, peerHost(peer))) {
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
    if (!trusted.Contains(addr)) return addr.to_string();  // one spelling per address
  }
  return std::string(peer);  // only our proxies: the request came from one of them
}

bool RateLimiter::Allow(std::string_view key, int64_t limit, int64_t maxClients) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  const auto cutoff = now - window_;
  Recent::iterator node;
  if (auto it = requests_.find(key); it != requests_.end()) {
    node = it->second;
    recent_.splice(recent_.begin(), recent_, node);  // seen now; iterators stay valid
  } else if (maxClients > 0 && requests_.size() >= static_cast<uint64_t>(maxClients)) {
    // The cap was lowered since these keys came: the least recently seen past it go.
    while (requests_.size() > static_cast<uint64_t>(maxClients)) {
      requests_.erase(std::string_view(recent_.back().key));
      recent_.pop_back();
    }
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
  if (kept >= limit) {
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

boost::asio::awaitable<bool> RateLimiter::allow(std::string key, int64_t limit,
                                                int64_t maxClients) {
  if (shared_) {
    auto window = std::chrono::duration_cast<std::chrono::milliseconds>(window_);
    Result<bool> allowed = co_await shared_->Allow(key, limit, window);
    if (allowed) {
      if (sharedDown_.load(std::memory_order_relaxed)) sharedDown_.store(false);
      co_return *allowed;
    }
    if (!sharedDown_.exchange(true)) {
      LogLine("Rate limit: shared window unavailable, counting locally: " + allowed.error().text);
    }
  }
  co_return Allow(key, limit, maxClients);
}

namespace {

// A request the limit let through goes on; else the 429 is answered.
bool answerLimit(server::Response& w, bool allowed) {
  if (allowed) return true;
  w.SetHeader("Retry-After", "60");
  server::WritePlainError(
      w, 429, R"({"error":{"message":"Rate limit exceeded","type":"rate_limit_error"}})");
  return false;
}

}  // namespace

std::optional<bool> RateLimiter::AdmitNow(server::Request& r, server::Response& w,
                                          const RateLimitSettings& settings) {
  if (settings.limit <= 0) return true;
  if (shared_) return std::nullopt;
  return answerLimit(w, Allow(ClientKey(r.PeerAddress(), forwardedFor(r), settings.trusted),
                              settings.limit, settings.maxClients));
}

boost::asio::awaitable<bool> RateLimiter::Admit(server::Request& r, server::Response& w,
                                                const RateLimitSettings& settings) {
  if (std::optional<bool> now = AdmitNow(r, w, settings)) co_return *now;
  const bool allowed = co_await allow(ClientKey(r.PeerAddress(), forwardedFor(r), settings.trusted),
                                      settings.limit, settings.maxClients);
  co_return answerLimit(w, allowed);
}

server::Handler RateLimiter::Handle(server::Handler next) {
  return [this, next = std::move(next)](server::Request& r,
                                        server::Response& w) -> boost::asio::awaitable<void> {
    if (co_await Admit(r, w, settings_)) co_await next(r, w);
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

std::shared_ptr<RateLimiter> NewRateLimiter(std::chrono::seconds window,
                                            boost::asio::any_io_executor exec) {
  auto limiter = std::make_shared<RateLimiter>(0, window, std::vector<std::string>{});
  boost::asio::co_spawn(exec, cleanupLoop(limiter), boost::asio::detached);
  return limiter;
}

}  // namespace zg::guards
