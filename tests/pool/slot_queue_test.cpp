// Waiting for a slot: fair between keys, first come first served within one, a waiter that leaves
// gives its place up, and a slot freed on another replica reaches a waiter here. Against the real
// embedded pool and, for replicas, two Redis pools on one real redis-server.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pool/embedded_pool.h"
#include "pool/redis_pool.h"
#include "pool/slot_queue.h"
#include "support/store_loop.h"
#include "support/wait_for.h"

namespace zg::pool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Loop = testing::StoreLoop;

const auth::AuthConfig kAccount{"refresh_token", "rt", "", "", "", "", ""};

// Requests that wait on a queue, each with a client that can leave; everything runs on the loop.
class Waiters {
 public:
  Waiters(std::shared_ptr<SlotQueue> queue, SlotQueue::Clock::duration wait)
      : queue_(std::move(queue)), wait_(wait) {}
  ~Waiters() {
    Loop::Get().Do([this] {
      for (auto& [name, client] : clients_) client->cancel();
      held_.clear();
    });
    testing::WaitFor([this] { return running() == 0; }, 10s);
  }

  // One request named `name` of `key`; served ones keep their slot until Release(name).
  void Start(const std::string& name, const std::string& key) {
    Loop::Get().Do([this, name, key] {
      auto client = std::make_shared<asio::steady_timer>(Loop::Get().Executor(),
                                                         asio::steady_timer::time_point::max());
      clients_[name] = client;
      ++running_;
      asio::co_spawn(Loop::Get().Executor(), run(name, key, client), asio::detached);
    });
  }
  void Leave(const std::string& name) {
    Loop::Get().Do(
        [this, name] { clients_.at(name)->expires_at(asio::steady_timer::time_point::min()); });
  }
  void Release(const std::string& name) {
    Loop::Get().Do([this, name] { held_.erase(name); });
  }
  // The names in the order they got a slot, and those refused ("-name").
  std::vector<std::string> Outcomes() {
    std::vector<std::string> out;
    Loop::Get().Do([&] { out = outcomes_; });
    return out;
  }
  int running() {
    int n = 0;
    Loop::Get().Do([&] { n = running_; });
    return n;
  }

 private:
  asio::awaitable<void> run(std::string name, std::string key,
                            std::shared_ptr<asio::steady_timer> client) {
    auto gone = [client]() -> asio::awaitable<void> {
      co_await client->async_wait(asio::as_tuple(asio::use_awaitable));
    };
    LeaseResult got = co_await queue_->Lease("session-" + name, {}, key, gone, wait_, 2.0);
    if (got) {
      outcomes_.push_back(name);
      held_.emplace(name, std::move(*got));
    } else {
      outcomes_.push_back("-" + name);
    }
    --running_;
  }

  std::shared_ptr<SlotQueue> queue_;
  const SlotQueue::Clock::duration wait_;
  std::map<std::string, std::shared_ptr<asio::steady_timer>> clients_;
  std::map<std::string, AccountLease> held_;
  std::vector<std::string> outcomes_;
  int running_ = 0;
};

std::shared_ptr<EmbeddedPool> twoSlots() {
  auto pool = NewEmbeddedPool({.MaxInflightPerAccount = 10, .MaxGlobalInflight = 2},
                              auth::TokenExchangeSettings{}, Loop::Get().Executor());
  pool->AddAccount(kAccount, "test", "acct-0", "");
  return pool;
}

// Ten requests of one key and then one of another, behind two held slots: the other key's is
// served with the second slot that frees, and the first key's in the order they came.
TEST(SlotQueueTest, KeysTakeTurnsAndEachKeyIsServedInOrder) {
  auto queue = std::make_shared<SlotQueue>(twoSlots());
  Waiters w(queue, 5s);
  w.Start("held-1", "x");
  w.Start("held-2", "x");
  ASSERT_TRUE(testing::WaitFor([&] { return w.Outcomes().size() == 2; }));
  for (int i = 0; i < 10; ++i) {
    w.Start("a" + std::to_string(i), "a");
    ASSERT_TRUE(testing::WaitFor([&] { return queue->Waiting() == static_cast<size_t>(i + 1); }));
  }
  w.Start("b0", "b");
  ASSERT_TRUE(testing::WaitFor([&] { return queue->Waiting() == 11; }));

  w.Release("held-1");
  ASSERT_TRUE(testing::WaitFor([&] { return w.Outcomes().size() == 3; }));
  w.Release("held-2");
  ASSERT_TRUE(testing::WaitFor([&] { return w.Outcomes().size() == 4; }));
  EXPECT_EQ(w.Outcomes(), (std::vector<std::string>{"held-1", "held-2", "a0", "b0"}));

  // A waiter whose client leaves gives its place up at once.
  w.Leave("a1");
  ASSERT_TRUE(testing::WaitFor([&] { return queue->Waiting() == 8; }));
  EXPECT_EQ(w.Outcomes().back(), "-a1");
  for (const char* done : {"a0", "b0"}) {
    w.Release(done);
    ASSERT_TRUE(testing::WaitFor([&] { return queue->Waiting() == (done[0] == 'a' ? 7u : 6u); }));
  }
  const std::vector<std::string> order = w.Outcomes();
  EXPECT_EQ(std::vector<std::string>(order.begin() + 5, order.end()),
            (std::vector<std::string>{"a2", "a3"}));
}

// A wait that ends without a slot, or is cut by the drain, gets the refusal it would have had at
// once.
TEST(SlotQueueTest, AWaitThatEndsWithoutASlotOrAtTheDrainIsRefused) {
  auto queue = std::make_shared<SlotQueue>(twoSlots());
  Waiters w(queue, 100ms);
  w.Start("held-1", "x");
  w.Start("held-2", "x");
  w.Start("late", "y");
  ASSERT_TRUE(testing::WaitFor([&] { return w.Outcomes().size() == 3; }));
  EXPECT_EQ(w.Outcomes().back(), "-late");
  EXPECT_EQ(queue->Waiting(), 0u);

  // Closed at the drain: waiters are refused at once, and so are later requests.
  auto longer = std::make_shared<SlotQueue>(twoSlots());
  Waiters v(longer, 1h);
  v.Start("held-1", "x");
  v.Start("held-2", "x");
  v.Start("waiting", "y");
  ASSERT_TRUE(testing::WaitFor([&] { return longer->Waiting() == 1; }));
  longer->Close();
  ASSERT_TRUE(testing::WaitFor([&] { return v.Outcomes().size() == 3; }));
  EXPECT_EQ(v.Outcomes().back(), "-waiting");
  v.Start("after", "y");
  ASSERT_TRUE(testing::WaitFor([&] { return v.Outcomes().size() == 4; }));
  EXPECT_EQ(v.Outcomes().back(), "-after");
}

// Two replicas on one Redis, one slot between them: a slot freed through one reaches a request
// waiting on the other, which cannot see the release.
TEST(SlotQueueTest, ASlotFreedOnAnotherReplicaWakesAWaiterHere) {
  ZG_NEED_REDIS();
  std::string why;
  auto client = Loop::Get().Redis(why);
  ASSERT_TRUE(client) << why;
  auto other = Loop::Get().Connect();
  ASSERT_TRUE(other) << other.error().text;
  const RedisPoolOptions options{.limits = {.MaxInflightPerAccount = 10, .MaxGlobalInflight = 1},
                                 .leaseExpiry = 1h,
                                 .clock = nullptr};
  auto first =
      RedisPool::New(client, auth::TokenExchangeSettings{}, options, Loop::Get().Executor());
  auto second =
      RedisPool::New(*other, auth::TokenExchangeSettings{}, options, Loop::Get().Executor());
  auto added = Loop::Get().Run(first->Add(kAccount, "test", "acct-0", ""));
  ASSERT_TRUE(added) << added.error().text;

  auto here = std::make_shared<SlotQueue>(first);
  auto there = std::make_shared<SlotQueue>(second);
  Waiters a(here, 30s);
  Waiters b(there, 30s);
  a.Start("held", "x");
  ASSERT_TRUE(testing::WaitFor([&] { return a.Outcomes().size() == 1; }));
  b.Start("waiting", "y");
  ASSERT_TRUE(testing::WaitFor([&] { return there->Waiting() == 1; }));
  a.Release("held");
  ASSERT_TRUE(testing::WaitFor([&] { return b.Outcomes().size() == 1; }, 10s));
  EXPECT_EQ(b.Outcomes(), (std::vector<std::string>{"waiting"}));
  first->Stop();
  second->Stop();
}

}  // namespace
}  // namespace zg::pool
