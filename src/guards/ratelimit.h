// Per-client sliding-window rate limiter. Safe from any thread: `mu_` guards `requests_` and
// `recent_`. It remembers at most `maxClients` client keys; past that the least recently seen
// key is dropped, so its memory stays bounded whatever the clients send. What it enforces
// (RateLimitSettings) may be given per request, so that a reload changes the limits while the
// clients' windows carry on.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "server/http.h"

namespace zg::guards {

// The client keys a limiter remembers unless told otherwise (rateLimit.maxClients).
inline constexpr int64_t kDefaultMaxClients = 100000;

// The longest client key taken from X-Forwarded-For, in bytes.
inline constexpr size_t kMaxForwardedKeyBytes = 64;

// A window kept outside the process and shared by several gateways, so a client is limited across
// all of them together.
class SharedWindow {
 public:
  virtual ~SharedWindow() = default;
  // Records a request for `key` unless `limit` are already recorded within `window`, and says
  // whether it may pass; an error when the shared window cannot be reached.
  virtual boost::asio::awaitable<Result<bool>> Allow(std::string key, int64_t limit,
                                                     std::chrono::milliseconds window) = 0;
};

// The peers whose X-Forwarded-For is believed: IP addresses and CIDR ranges ("10.0.0.0/8",
// "2001:db8::/32"), IPv4 and IPv6. An IPv4-mapped IPv6 address (::ffff:10.0.0.5, as a dual-stack
// listener reports IPv4 peers) is matched as the IPv4 address it holds, on either side. Host bits
// of a range are ignored. Read-only once built: safe from any thread.
class TrustedProxies {
 public:
  explicit TrustedProxies(const std::vector<std::string>& entries);

  bool Empty() const { return ranges_.empty(); }
  bool Contains(const boost::asio::ip::address& addr) const;
  // The entries that are neither an address nor a range, in their order; they match nothing.
  const std::vector<std::string>& Ignored() const { return ignored_; }

 private:
  struct Range {
    bool v4 = false;
    std::array<unsigned char, 16> bytes{};  // the first 4 for IPv4
    unsigned prefix = 0;                    // leading bits that must match
  };
  std::vector<Range> ranges_;
  std::vector<std::string> ignored_;
};

// The start-up warning for an entry of rateLimit.trustedProxies that TrustedProxies ignored.
std::string IgnoredProxyWarning(std::string_view entry);

// What a limiter enforces. Read-only once built: safe from any thread.
struct RateLimitSettings {
  // `maxClients` 0 or less: no cap on the keys remembered.
  RateLimitSettings(int64_t limit, const std::vector<std::string>& trustedProxies,
                    int64_t maxClients = kDefaultMaxClients)
      : limit(limit), trusted(trustedProxies), maxClients(maxClients) {}
  int64_t limit;  // requests per client in the window; 0 or less: no limit
  TrustedProxies trusted;
  int64_t maxClients;
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `maxClients` 0 or less: no cap on the keys remembered.
  RateLimiter(
      int64_t limit, Clock::duration window, const std::vector<std::string>& trustedProxies,
      Now now = [] { return Clock::now(); }, int64_t maxClients = kDefaultMaxClients);

  // Guards requests with the settings the limiter was made with.
  server::Handler Handle(server::Handler next);

  // Counts one request against its client under `settings`: true when it may go on; false when
  // the 429 is answered. `settings` must outlive the call.
  boost::asio::awaitable<bool> Admit(server::Request& r, server::Response& w,
                                     const RateLimitSettings& settings);
  // The same without waiting, where nothing is to be waited for (no limit, or no shared window);
  // nothing (and nothing counted) when Admit must be awaited.
  std::optional<bool> AdmitNow(server::Request& r, server::Response& w,
                               const RateLimitSettings& settings);

  // The client key of a request: its peer address, or, from a trusted proxy, the right-most
  // entry of `forwardedFor` (every X-Forwarded-For value, joined by commas) that is not itself a
  // trusted proxy: an address in its usual spelling, any other text trimmed of blanks and tabs and
  // cut at 64 bytes. Blank entries are skipped; with no other entry left, the peer address.
  std::string ClientKey(std::string_view peer, std::string_view forwardedFor) const {
    return ClientKey(peer, forwardedFor, settings_.trusted);
  }
  static std::string ClientKey(std::string_view peer, std::string_view forwardedFor,
                               const TrustedProxies& trusted);

  // Records a request for `key` and says whether it may pass. A key not yet remembered, when
  // `maxClients` keys are, first drops the least recently seen one. O(1) apart from the scan of
  // the key's own times.
  bool Allow(std::string_view key) { return Allow(key, settings_.limit, settings_.maxClients); }
  // The same under other limits. A lower `maxClients` than before drops the least recently seen
  // keys past it.
  bool Allow(std::string_view key, int64_t limit, int64_t maxClients);

  const TrustedProxies& Trusted() const { return settings_.trusted; }

  // Drops times older than the window and the keys left empty.
  void cleanup();

  // The number of client keys remembered.
  size_t KeyCount();

  // Counts requests in `shared` from now on. While it cannot be reached the limiter counts in
  // its own window, so each gateway still limits on its own. Set once, before serving.
  void SetShared(std::shared_ptr<SharedWindow> shared) { shared_ = std::move(shared); }

 private:
  boost::asio::awaitable<bool> allow(std::string key, int64_t limit, int64_t maxClients);

  struct Client {
    std::string key;
    std::vector<Clock::time_point> times;  // accepted requests in the window, oldest first
  };
  using Recent = std::list<Client>;

  RateLimitSettings settings_;  // those it was made with, for Handle, Allow(key) and ClientKey
  Clock::duration window_;
  Now now_;
  std::shared_ptr<SharedWindow> shared_;
  std::atomic<bool> sharedDown_{false};  // logged once per outage
  std::mutex mu_;                        // guards recent_ and requests_
  // Every remembered client, most recently seen first.
  Recent recent_;
  // Each client's key (a view of its `Client::key`, which a list node keeps in place) to its node.
  std::unordered_map<std::string_view, Recent::iterator> requests_;
};

// Makes a limiter that is given its settings with each request (Admit), and starts its cleanup
// task (every 5 minutes) on `exec`.
std::shared_ptr<RateLimiter> NewRateLimiter(std::chrono::seconds window,
                                            boost::asio::any_io_executor exec);

}  // namespace zg::guards
