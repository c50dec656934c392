// Waiting for a slot instead of failing at once (pool.queueSeconds). A request that finds the
// pool, or the account its session is bound to, at capacity waits up to the configured time for
// a slot, then gets the refusal it would have had at once.
//
// The order is fair between clients: waiters of one key are served first come first served, and
// the keys with waiters take turns, so one key's hundred waiting requests do not starve another
// key's one. Only one waiter tries the pool at a time (it is woken, asks for a lease, and on a
// refusal goes back to its place), so a freed slot goes to the waiter whose turn it is rather
// than to whoever asks fastest; a request that arrives while others wait joins the queue.
// A waiter tries when a lease taken through the queue is given back here, and, for slots freed
// elsewhere (another replica on the same Redis, a lease taken around the queue), at least every
// `poll` while any waiter waits.
//
// Thread safety: Lease from any task on any executor; each waiter is woken on its own executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pool/pool.h"

namespace zg::pool {

inline constexpr std::chrono::milliseconds kQueuePoll{50};

struct Freed;

class SlotQueue : public std::enable_shared_from_this<SlotQueue> {
 public:
  using Clock = std::chrono::steady_clock;
  // Completes when the client that waits has gone: the waiter then leaves the queue at once.
  using Gone = std::function<boost::asio::awaitable<void>()>;

  explicit SlotQueue(std::shared_ptr<AccountPool> pool, Clock::duration poll = kQueuePoll);

  // As the pool's Lease; a refusal for capacity waits its turn among the waiters of `key` and of
  // the other keys, up to `wait` (zero: the refusal at once). The last refusal when the wait ends
  // or the client has gone; one with `retryAfterSeconds` for a waiter that never got to ask the
  // pool.
  boost::asio::awaitable<LeaseResult> Lease(std::string sessionID, std::vector<std::string> tried,
                                            std::string key, Gone gone, Clock::duration wait,
                                            double retryAfterSeconds);

  // Requests waiting now.
  std::size_t Waiting() const;
  // At the drain: every waiter gets its refusal now, and later requests are refused at once.
  void Close();

  struct Waiter;

 private:
  friend struct Freed;
  // A slot may be free now: the waiter whose turn it is tries.
  void slotFreed();
  // Under mu_: wakes the next waiter in turn that may succeed, unless one is trying already.
  void pumpLocked();
  // `served`: its key goes to the back of the turn.
  void removeLocked(const std::shared_ptr<Waiter>& w, bool served);
  // The lease, with its slot's return reported here.
  LeaseResult watched(LeaseResult result);

  const std::shared_ptr<AccountPool> pool_;
  const Clock::duration poll_;

  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::shared_ptr<Waiter>>> byKey_;
  std::deque<std::string> turn_;  // keys with waiters, the next to be served first
  std::size_t waiting_ = 0;
  bool trying_ = false;  // a woken waiter is asking the pool
  bool closed_ = false;
  std::uint64_t epoch_ = 1;      // moves with each slot that may have come free
  std::uint64_t blockedAt_ = 0;  // the pool as a whole was full at this epoch
  Clock::time_point lastPoll_{};
};

}  // namespace zg::pool
