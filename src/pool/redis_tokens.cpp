#include "pool/redis_tokens.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "pool/redis_scripting.h"
#include "pool/redis_scripts.h"

namespace zg::pool {
namespace asio = boost::asio;
using redis::Reply;
using redis::Script;
using namespace redisdetail;  // NOLINT: the pool's own helpers

namespace {

const Script kTokenScript = PoolScript(lua::kToken);
const Script kUnlockTokenScript = PoolScript(lua::kUnlockToken);
const Script kSaveTokensScript = PoolScript(lua::kSaveTokens);
const Script kForgetTokenScript = PoolScript(lua::kForgetToken);

// One account's exchange lock and stored tokens. Used by one authenticator, which calls it under
// its own lock, so one task at a time.
class RedisTokens final : public auth::SharedTokens {
 public:
  RedisTokens(std::shared_ptr<redis::Client> client, std::shared_ptr<Clock> clock,
              std::string accountID, std::string owner, std::chrono::milliseconds wait)
      : client_(std::move(client)),
        clock_(std::move(clock)),
        id_(std::move(accountID)),
        owner_(std::move(owner)),
        wait_(wait) {}

  asio::awaitable<Result<State>> Acquire(std::chrono::seconds margin) override {
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    std::chrono::milliseconds pause{10};
    for (;;) {
      std::vector<std::string> args{
          NowArg(clock_.get()), id_, owner_,
          MsString(std::chrono::duration_cast<std::chrono::milliseconds>(kTokenLockExpiry)),
          MsString(std::chrono::duration_cast<std::chrono::milliseconds>(margin))};
      Result<Reply> reply = co_await client_->Eval(kTokenScript, {}, std::move(args));
      if (!reply) co_return StoreError(reply.error());
      if (!IsArrayOf(reply, 1)) co_return Malformed("the token lock");
      const std::vector<Reply>& f = reply->elements;
      const std::string& what = f[0].str;
      if (what == "fresh" && f.size() >= 3) {
        State state;
        state.accessToken = f[1].str;
        state.expiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(ToInt(f[2])));
        co_return state;
      }
      if (what == "locked" && f.size() >= 4) {
        held_ = true;
        State state;
        state.exclusive = true;
        state.refreshToken = f[1].str;
        state.accessToken = f[2].str;
        state.expiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(ToInt(f[3])));
        co_return state;
      }
      if (what == "gone") {
        co_return Error("store: account " + id_ + " not found", ErrorKind::kNotFound);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return Error("store: another gateway's token exchange did not end",
                        ErrorKind::kTokenLockBusy);
      }
      // Another gateway is exchanging: its token is stored within a few round trips.
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
  }

  asio::awaitable<void> Release() override {
    if (!held_) co_return;
    held_ = false;
    std::vector<std::string> args{NowArg(clock_.get()), id_, owner_};
    Result<Reply> done = co_await client_->Eval(kUnlockTokenScript, {}, std::move(args));
    // Not given back: it expires by itself.
    if (!done)
      LogLine("Account " + id_ + ": token lock kept until it expires: " + done.error().text);
  }

  asio::awaitable<void> Forget(std::string token) override {
    std::vector<std::string> args{NowArg(clock_.get()), id_, std::move(token)};
    Result<Reply> done = co_await client_->Eval(kForgetTokenScript, {}, std::move(args));
    (void)done;  // the stored token expires anyway
  }

 private:
  const std::shared_ptr<redis::Client> client_;
  const std::shared_ptr<Clock> clock_;  // null: the server's
  const std::string id_;
  const std::string owner_;
  const std::chrono::milliseconds wait_;
  bool held_ = false;
};

asio::awaitable<Result<void>> saveTokens(std::shared_ptr<redis::Client> client,
                                         std::shared_ptr<Clock> clock, std::string id,
                                         auth::IssuedTokens issued) {
  std::vector<std::string> args{NowArg(clock.get()),
                                std::move(id),
                                std::move(issued.storedRefreshToken),
                                std::move(issued.refreshToken),
                                std::move(issued.accessToken),
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                   issued.expiresAt.time_since_epoch())
                                                   .count())};
  Result<Reply> saved = co_await client->Eval(kSaveTokensScript, {}, std::move(args));
  if (!saved) co_return StoreError(saved.error());
  co_return Result<void>();
}

struct StoreTokens {
  std::shared_ptr<redis::Client> client;
  std::shared_ptr<Clock> clock;
  std::string accountID;
  asio::awaitable<Result<void>> operator()(auth::IssuedTokens issued) const {
    return saveTokens(client, clock, accountID, std::move(issued));
  }
};

}  // namespace

std::shared_ptr<auth::SharedTokens> NewRedisTokens(std::shared_ptr<redis::Client> client,
                                                   std::shared_ptr<Clock> clock,
                                                   std::string accountID, std::string owner,
                                                   std::chrono::milliseconds wait) {
  return std::make_shared<RedisTokens>(std::move(client), std::move(clock), std::move(accountID),
                                       std::move(owner), wait);
}

auth::TokenSink RedisTokenSink(std::shared_ptr<redis::Client> client, std::shared_ptr<Clock> clock,
                               std::string accountID) {
  return StoreTokens{std::move(client), std::move(clock), std::move(accountID)};
}
}  // namespace zg::pool
