#include "pool/slot_queue.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "observe/metrics.h"

namespace zg::pool {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct SlotQueue::Waiter {
  Waiter(asio::any_io_executor e, std::string k) : exec(e), timer(e), key(std::move(k)) {}
  asio::any_io_executor exec;
  asio::steady_timer timer;  // used on exec only
  std::string key;
  bool woken = false;           // under the queue's lock: its turn to try
  std::uint64_t refusedAt = 0;  // under the queue's lock: its own account was full at this epoch
};

// A lease's hooks that tell the queue when its slot comes back.
struct Freed final : LeaseHooks {
  Freed(std::unique_ptr<LeaseHooks> inner, std::weak_ptr<SlotQueue> queue)
      : inner(std::move(inner)), queue(std::move(queue)) {}
  void Release() override {
    inner->Release();
    if (auto q = queue.lock()) q->slotFreed();
  }
  void Outcome(const Error* failure) override { inner->Outcome(failure); }
  asio::awaitable<void> StoreDisabled() override { return inner->StoreDisabled(); }

  std::unique_ptr<LeaseHooks> inner;
  std::weak_ptr<SlotQueue> queue;
};

namespace {

// Refusals worth waiting out: a slot frees when a request ends.
bool worthWaiting(Refusal why) {
  return why == Refusal::kGlobalCapacity || why == Refusal::kAccountCapacity;
}

// Leaves the gauge and counts the wait, however the waiter leaves.
struct WaitCounted {
  SlotQueue::Clock::time_point since = SlotQueue::Clock::now();
  bool served = false;
  WaitCounted() { observe::Local().queueWaiting.Add(1); }
  ~WaitCounted() {
    observe::Local().queueWaiting.Add(-1);
    observe::CountQueueWait(std::chrono::duration<double>(SlotQueue::Clock::now() - since).count(),
                            served);
  }
};

}  // namespace

SlotQueue::SlotQueue(std::shared_ptr<AccountPool> pool, Clock::duration poll)
    : pool_(std::move(pool)), poll_(poll) {}

std::size_t SlotQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

LeaseResult SlotQueue::watched(LeaseResult result) {
  if (result) {
    std::weak_ptr<SlotQueue> weak = weak_from_this();
    result->WrapHooks([&weak](std::unique_ptr<LeaseHooks> inner) -> std::unique_ptr<LeaseHooks> {
      return std::make_unique<Freed>(std::move(inner), std::move(weak));
    });
  }
  return result;
}

asio::awaitable<LeaseResult> SlotQueue::Lease(std::string sessionID, std::vector<std::string> tried,
                                              std::string key, Gone gone, Clock::duration wait,
                                              double retryAfterSeconds) {
  auto self = shared_from_this();
  const Clock::time_point deadline = Clock::now() + wait;
  std::optional<PoolCapacityError> last;
  bool alone = false;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    alone = waiting_ == 0;
    closed = closed_;
  }
  // With nobody waiting the pool is asked at once; otherwise a newcomer takes its place behind
  // them, so that those who waited are not overtaken.
  if (alone || closed || wait <= Clock::duration::zero()) {
    LeaseResult first = co_await pool_->Lease(sessionID, tried);
    if (first || !worthWaiting(first.error().Why) || closed || wait <= Clock::duration::zero()) {
      co_return watched(std::move(first));
    }
    last = first.error();
  }

  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor, std::move(key));
  WaitCounted counted;
  {
    std::lock_guard lock(mu_);
    auto& queue = byKey_[w->key];
    if (queue.empty()) turn_.push_back(w->key);
    queue.push_back(w);
    ++waiting_;
    if (last && last->Why == Refusal::kGlobalCapacity) blockedAt_ = epoch_;
    pumpLocked();
  }
  auto refusal = [&]() -> LeaseResult {
    return last ? *last : Refuse(Refusal::kGlobalCapacity, retryAfterSeconds);
  };
  for (;;) {
    bool ourTurn = false;
    {
      std::lock_guard lock(mu_);
      ourTurn = w->woken;
      if (closed_ && !ourTurn) {
        removeLocked(w, false);
        co_return refusal();
      }
    }
    if (!ourTurn) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        std::lock_guard lock(mu_);
        if (!w->woken) {
          removeLocked(w, false);
          co_return refusal();
        }
        continue;  // woken just now: try once more
      }
      w->timer.expires_at(std::min(deadline, now + poll_));
      // Named, not temporaries of the co_await expression: gcc 12 destroys those twice.
      auto woken = w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto left = gone();
      auto which = co_await (std::move(woken) || std::move(left));
      std::lock_guard lock(mu_);
      if (which.index() == 1) {
        // The client left: its place goes at once, and its turn to the next.
        if (w->woken) trying_ = false;
        removeLocked(w, false);
        pumpLocked();
        co_return refusal();
      }
      if (!w->woken && !trying_ && Clock::now() - lastPoll_ >= poll_) {
        // A slot may have come free where this process cannot see it.
        lastPoll_ = Clock::now();
        ++epoch_;
        pumpLocked();
      }
      continue;
    }
    LeaseResult got = co_await pool_->Lease(sessionID, tried);
    std::lock_guard lock(mu_);
    trying_ = false;
    w->woken = false;
    if (got || !worthWaiting(got.error().Why)) {
      removeLocked(w, static_cast<bool>(got));
      counted.served = static_cast<bool>(got);
      // More than one slot may have come free.
      if (got) ++epoch_;
      pumpLocked();
      co_return watched(std::move(got));
    }
    last = got.error();
    if (last->Why == Refusal::kGlobalCapacity) {
      blockedAt_ = epoch_;
    } else {
      w->refusedAt = epoch_;  // only its own account is full: another waiter may get in
    }
    pumpLocked();
  }
}

void SlotQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& [key, queue] : byKey_) {
    for (const auto& w : queue) {
      asio::post(w->exec, [w] { w->timer.expires_at(Clock::time_point::min()); });
    }
  }
}

void SlotQueue::slotFreed() {
  std::lock_guard lock(mu_);
  if (waiting_ == 0) return;
  ++epoch_;
  pumpLocked();
}

void SlotQueue::pumpLocked() {
  if (trying_ || blockedAt_ == epoch_) return;
  for (const std::string& key : turn_) {
    for (const auto& w : byKey_[key]) {
      if (w->refusedAt == epoch_) continue;
      w->woken = true;
      trying_ = true;
      // On the waiter's own executor, where its timer lives; an expiry in the past also ends a
      // wait that has not begun yet.
      asio::post(w->exec, [w] { w->timer.expires_at(Clock::time_point::min()); });
      return;
    }
  }
}

void SlotQueue::removeLocked(const std::shared_ptr<Waiter>& w, bool served) {
  auto found = byKey_.find(w->key);
  if (found == byKey_.end()) return;
  auto& queue = found->second;
  auto at = std::find(queue.begin(), queue.end(), w);
  if (at == queue.end()) return;
  queue.erase(at);
  --waiting_;
  auto inTurn = std::find(turn_.begin(), turn_.end(), w->key);
  if (queue.empty()) {
    byKey_.erase(found);
    if (inTurn != turn_.end()) turn_.erase(inTurn);
  } else if (served && inTurn != turn_.end()) {
    // Served: its key's next waiter comes after the other keys'.
    std::string key = std::move(*inTurn);
    turn_.erase(inTurn);
    turn_.push_back(std::move(key));
  }
}

}  // namespace zg::pool
