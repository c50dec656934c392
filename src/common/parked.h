// A coroutine parked until another task wakes it, for the components that hand work between tasks
// (the token lock, a stream's event queue). Parking and waking are safe from any thread; a parked
// task resumes on its own executor, never inline in the stack of the task that woke it.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>

namespace zg {

// A suspended coroutine: its completion handler and the executor it resumes on. The executor counts
// as work of its io_context, so a context whose only task is parked keeps running, and cannot end
// (and be destroyed) while another thread is still handing the task back to it. Move a Parked into
// a container with emplace or push_back, never by move assignment: Asio 1.26's
// any_completion_handler move assignment wraps the handler in itself and recurses.
struct Parked {
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void()> handler;

  // Resumes the coroutine on its executor; the Parked is spent. The handler goes in a plain
  // function object: posted as it is, Asio would look up its associated executor through the type
  // erasure and allocate for that on every wake-up.
  void Resume() && {
    boost::asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
  }
};

// Resumes the coroutine parked in `slot`, if any, and leaves the slot empty.
inline void ResumeParked(std::optional<Parked>& slot) {
  if (!slot) return;
  Parked parked(std::move(*slot));
  slot.reset();
  std::move(parked).Resume();
}

// Suspends the calling coroutine and hands it to `park`, which keeps it for a later wake-up or
// resumes it at once (when what it waits for happened meanwhile); both under the caller's own lock.
// A deferred operation: co_awaited directly it needs no coroutine frame of its own. Name it before
// awaiting it (`auto parking = SuspendInto(...); co_await std::move(parking);`).
template <class Park>
auto SuspendInto(Park park) {
  return boost::asio::async_initiate<const boost::asio::deferred_t&, void()>(
      [park = std::move(park)](auto handler) mutable {
        boost::asio::any_io_executor executor =
            boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                boost::asio::execution::outstanding_work.tracked);
        // The type-erased handler lives in the thread's recycled blocks, not in a fresh
        // allocation per wait.
        park(Parked{std::move(executor),
                    boost::asio::any_completion_handler<void()>(boost::asio::bind_allocator(
                        boost::asio::recycling_allocator<void>(), std::move(handler)))});
      },
      boost::asio::deferred);
}

}  // namespace zg
