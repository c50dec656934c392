#include "auth/async_mutex.h"

#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        std::unique_lock lock(state_);
        if (!locked_) {  // released between the first look and now
          locked_ = true;
          lock.unlock();
          asio::post(executor, std::move(handler));
          return;
        }
        waiters_.push_back(
            {std::move(executor), asio::any_completion_handler<void()>(std::move(handler))});
      },
      asio::use_awaitable);
  co_return Guard(this);  // the lock was handed over still held
}

void AsyncMutex::unlock() {
  // Move-constructed, never move-assigned: Asio 1.26's any_completion_handler move assignment
  // wraps the handler in itself and recurses.
  std::optional<Waiter> next;
  {
    std::lock_guard lock(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  asio::post(next->executor,
             [handler = std::move(next->handler)]() mutable { std::move(handler)(); });
}

}  // namespace zg::auth
