#include "auth/async_mutex.h"

#include <optional>
#include <utility>

namespace zg::auth {
namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::Lock() {
  {
    std::lock_guard lock(state_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  auto parking = SuspendInto([this](Parked parked) {
    std::unique_lock lock(state_);
    if (!locked_) {  // released between the first look and now
      locked_ = true;
      lock.unlock();
      std::move(parked).Resume();
      return;
    }
    waiters_.push_back(std::move(parked));
  });
  co_await std::move(parking);
  co_return Guard(this);  // the lock was handed over still held
}

void AsyncMutex::unlock() {
  std::optional<Parked> next;
  {
    std::lock_guard lock(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  ResumeParked(next);
}

}  // namespace zg::auth
