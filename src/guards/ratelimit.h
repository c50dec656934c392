// Per-client sliding-window rate limiter. Safe from any thread: `mu_` guards `requests_`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/http.h"

namespace zg::guards {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  RateLimiter(
      int64_t limit, Clock::duration window, const std::vector<std::string>& trustedProxies,
      Now now = [] { return Clock::now(); });

  server::Handler Handle(server::Handler next);

  // The client key of a request: its peer address, or X-Forwarded-For from a trusted proxy.
  std::string ClientKey(std::string_view peer, std::string_view forwardedFor) const;

  // Records a request for `key` and says whether it may pass.
  bool Allow(const std::string& key);

  // Drops times older than the window and the keys left empty.
  void cleanup();

  size_t KeyCount();

 private:
  int64_t limit_;
  Clock::duration window_;
  std::vector<boost::asio::ip::address> trustedProxies_;
  Now now_;
  std::mutex mu_;  // guards requests_
  std::unordered_map<std::string, std::vector<Clock::time_point>> requests_;
};

// Makes the limiter and starts its cleanup task (every 5 minutes) on `exec`.
std::shared_ptr<RateLimiter> NewRateLimiter(int64_t limit, std::chrono::seconds window,
                                            const std::vector<std::string>& trustedProxies,
                                            boost::asio::any_io_executor exec);

}  // namespace zg::guards
