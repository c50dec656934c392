// A mutual-exclusion lock for coroutines: a caller that finds it held is suspended, not blocked,
// and resumes on its own executor once the lock is handed to it. Waiters are served in arrival
// order. Safe to use from any number of threads.
#pragma once

#include <deque>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "common/parked.h"

namespace zg::auth {

class AsyncMutex {
 public:
  // Holds the lock until destroyed; move-only.
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (mutex_ != nullptr) mutex_->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> Lock();

 private:
  void unlock();

  std::mutex state_;  // guards locked_ and waiters_; never held while a waiter runs
  bool locked_ = false;
  std::deque<Parked> waiters_;
};

}  // namespace zg::auth
