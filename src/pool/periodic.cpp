/*
 * Start launches a coroutine that sleeps until an absolute deadline, runs one round and repeats.
 * Stop posts to the same strand, so the flag and the timer need no lock.
 */
#include "pool/periodic.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zg::pool {
namespace asio = boost::asio;

PeriodicTask::PeriodicTask(asio::any_io_executor executor)
    : strand_(asio::make_strand(executor)), timer_(strand_) {}

std::shared_ptr<PeriodicTask> PeriodicTask::Start(asio::any_io_executor executor,
                                                  std::chrono::steady_clock::duration period,
                                                  Round round) {
  auto task = std::make_shared<PeriodicTask>(std::move(executor));
  asio::co_spawn(task->strand_, run(task, period, std::move(round)), asio::detached);
  return task;
}

void PeriodicTask::Stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->timer_.cancel();
  });
}

asio::awaitable<void> PeriodicTask::run(std::shared_ptr<PeriodicTask> self,
                                        std::chrono::steady_clock::duration period, Round round) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Deadlines add up from the start, so with a 60 s period a 70 s round ends past the next
    // deadline and another round follows at once.
    next += period;
    self->timer_.expires_at(next);
    co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancel that comes too late to abort the wait is still noticed here.
    if (self->stopped_) co_return;
    if (!co_await round()) co_return;
  }
}

}  // namespace zg::pool
