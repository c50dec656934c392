// Time readings of the pool: each keeps the wall time (reported) and a monotonic time (used for
// elapsed-time tests), and a clock that tests can drive by hand.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace zg::pool {

struct Time {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};
};

// Safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The process's real clocks.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told to. Safe to call from any thread.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = {std::chrono::system_clock::now(),
                                     std::chrono::steady_clock::now()})
      : now_(start) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    now_.mono += d;
  }

 private:
  mutable std::mutex mu_;  // guards now_
  Time now_;
};

// RFC 3339 text in the process's local zone: up to nine fraction digits without trailing zeros,
// no fraction when it is zero, the offset as "+hh:mm", or "Z" when the offset is zero.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

}  // namespace zg::pool
