// A background task that runs one round of work at a fixed period on a strand of its own, until it
// is stopped or a round says its work is gone. The pool's session sweep and the lease renewal of a
// shared pool run on it.
//
// Thread safety: Stop from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace zg::pool {

class PeriodicTask : public std::enable_shared_from_this<PeriodicTask> {
 public:
  // One round; false when there is nothing left to work for (the task then ends). It must not be
  // a coroutine lambda with captures: a plain lambda that returns a coroutine function's result.
  using Round = std::function<boost::asio::awaitable<bool>()>;

  // Runs `round` every `period` on `executor`, whose context must outlive the task; the first
  // round comes one period from now, and later ones keep the schedule whatever a round takes.
  static std::shared_ptr<PeriodicTask> Start(boost::asio::any_io_executor executor,
                                             std::chrono::steady_clock::duration period,
                                             Round round);
  explicit PeriodicTask(boost::asio::any_io_executor executor);
  // No round starts after this (one running finishes). Idempotent.
  void Stop();

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<PeriodicTask> self,
                                          std::chrono::steady_clock::duration period, Round round);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;  // used on the strand only
  bool stopped_ = false;             // used on the strand only
};

}  // namespace zg::pool
