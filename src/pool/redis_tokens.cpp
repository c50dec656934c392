/*
 * Lets several gateways share one account's tokens through Redis, with a lock around the exchange
 * of the refresh token. Acquire asks a script again and again until it gets a usable access token,
 * the lock together with both tokens, a missing account or the end of its wait. The sink from
 * RedisTokenSink stores newly issued tokens, and Release gives the lock back. Saving and Forget
 * both work by compare and retry: read the stored text, open it, check the value, then pass that
 * exact text to a script. Secrets are sealed before they are written and opened after they are
 * read.
 */
#include "pool/redis_tokens.h"

#include <algorithm>
#include <optional>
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

// Built once and used for all accounts. Arguments go to a script by position, so their order in
// each Eval call below is part of the contract with the script.
const Script kTokenScript = PoolScript(lua::kToken);
const Script kUnlockTokenScript = PoolScript(lua::kUnlockToken);
const Script kSaveTokensScript = PoolScript(lua::kSaveTokens);
const Script kForgetTokenScript = PoolScript(lua::kForgetToken);

// How often a change that holds only while the account still holds a token is tried again when
// the stored text changed between its read and its script but still holds that token.
constexpr int kCompareAttempts = 4;

// An account's field as it is stored and the value it holds.
struct StoredSecret {
  // Kept byte for byte for the scripts to compare. Sealing the value again could not reproduce it,
  // since every seal draws a new nonce.
  std::string stored;
  std::string value;
};

// Nothing when the account or the field is not there.
asio::awaitable<Result<std::optional<StoredSecret>>> readSecret(redis::Client& client,
                                                                const SecretBox& secrets,
                                                                const std::string& id,
                                                                std::string hashField,
                                                                SecretField field) {
  std::vector<std::string> args{"HGET", "zg:a:" + id, std::move(hashField)};
  Result<Reply> reply = co_await client.Command(std::move(args));
  if (!reply) co_return StoreError(reply.error());
  // HGET answers nil both for a missing hash and for a missing field, so the two cases cannot be
  // told apart here.
  if (reply->IsNil()) co_return std::optional<StoredSecret>();
  Result<std::string> value = OpenSecret(secrets, reply->str, field, id);
  if (!value) co_return value.error();
  co_return std::optional<StoredSecret>(StoredSecret{reply->str, std::move(*value)});
}

// One account's exchange lock and stored tokens. Used by one authenticator, which calls it under
// its own lock, so one task at a time.
class RedisTokens final : public auth::SharedTokens {
 public:
  RedisTokens(std::shared_ptr<redis::Client> client, std::shared_ptr<Clock> clock,
              std::shared_ptr<const SecretBox> secrets, std::string accountID, std::string owner,
              std::chrono::milliseconds wait)
      : client_(std::move(client)),
        clock_(std::move(clock)),
        secrets_(std::move(secrets)),
        id_(std::move(accountID)),
        owner_(std::move(owner)),
        wait_(wait) {}

  // Returns either a fresh access token without the lock, or exclusive = true with both tokens,
  // after which the caller owes a Release. The script is asked at least once, even with a wait of
  // zero, because the deadline is checked only after a reply.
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
      // Elements after the word: the sealed access token, then its expiry in whole seconds since
      // the epoch.
      if (what == "fresh" && f.size() >= 3) {
        Result<std::string> access =
            OpenSecret(*secrets_, f[1].str, SecretField::kAccessToken, id_);
        if (!access) co_return access.error();
        State state;
        state.accessToken = std::move(*access);
        state.expiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(ToInt(f[2])));
        co_return state;
      }
      // Here the refresh token comes first, then the access token, then the expiry.
      if (what == "locked" && f.size() >= 4) {
        // Set before the secrets are opened, because Release does nothing while this is false and
        // the failure path below depends on it.
        held_ = true;
        Result<std::string> refresh =
            OpenSecret(*secrets_, f[1].str, SecretField::kRefreshToken, id_);
        Result<std::string> access =
            OpenSecret(*secrets_, f[2].str, SecretField::kAccessToken, id_);
        if (!refresh || !access) {
          // Without this the other gateways would be kept out until the lock expires, for an
          // exchange that never starts.
          co_await Release();  // no exchange follows
          co_return !refresh ? refresh.error() : access.error();
        }
        State state;
        state.exclusive = true;
        state.refreshToken = std::move(*refresh);
        state.accessToken = std::move(*access);
        state.expiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(ToInt(f[3])));
        co_return state;
      }
      if (what == "gone") {
        co_return Error("store: account " + id_ + " not found", ErrorKind::kNotFound);
      }
      // Any other answer means trying again. The deadline is tested before the sleep, so the total
      // wait can pass it by up to one pause and one script call.
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return Error("store: another gateway's token exchange did not end",
                        ErrorKind::kTokenLockBusy);
      }
      // Another gateway is exchanging: its token is stored within a few round trips.
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      // as_tuple returns the timer's error code as a value instead of throwing it.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // The pauses run 10, 20, 40, 80, 160, then 200 ms each. With a wait of 1000 ms and instant
      // replies, the scripts run at 0, 10, 30, 70, 150, 310, 510, 710, 910 and 1110 ms, and the
      // last one gives up.
      pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
  }

  asio::awaitable<void> Release() override {
    if (!held_) co_return;
    // Cleared before the script runs, so a second Release sends nothing, even when this one fails.
    held_ = false;
    std::vector<std::string> args{NowArg(clock_.get()), id_, owner_};
    Result<Reply> done = co_await client_->Eval(kUnlockTokenScript, {}, std::move(args));
    // Not given back: it expires by itself.
    if (!done)
      LogLine("Account " + id_ + ": token lock kept until it expires: " + done.error().text);
  }

  // A failure leaves the stored token, which expires anyway.
  asio::awaitable<void> Forget(std::string token) override {
    // Drops the stored access token only while it is still the given one, so a newer token that
    // another gateway has stored meanwhile survives.
    for (int attempt = 0; attempt < kCompareAttempts; ++attempt) {
      auto current = co_await readSecret(*client_, *secrets_, id_, "at", SecretField::kAccessToken);
      // Ends on a failed read, on an absent field, or on a different token. The comparison uses
      // the opened value, since the same token can be stored as different texts.
      if (!current || !*current || (*current)->value != token) co_return;
      std::vector<std::string> args{NowArg(clock_.get()), id_, std::move((*current)->stored)};
      Result<Reply> done = co_await client_->Eval(kForgetTokenScript, {}, std::move(args));
      // 1 means the script made the change. Any other number means the text differed by then, so
      // it is read and compared again.
      if (!done || ToInt(*done) == 1) co_return;
    }
  }

 private:
  const std::shared_ptr<redis::Client> client_;
  const std::shared_ptr<Clock> clock_;  // null: the server's
  const std::shared_ptr<const SecretBox> secrets_;
  const std::string id_;
  // Sent both when taking the lock and when giving it back, so it has to stay the same for the
  // life of the object.
  const std::string owner_;
  // Counted anew for each Acquire.
  const std::chrono::milliseconds wait_;
  // True from a "locked" reply until Release. It has no mutex of its own and relies on the
  // one-task-at-a-time rule above.
  bool held_ = false;
};

// Takes its arguments by value because a coroutine outlives the expression that starts it:
// references could dangle once it suspends.
asio::awaitable<Result<void>> saveTokens(std::shared_ptr<redis::Client> client,
                                         std::shared_ptr<Clock> clock,
                                         std::shared_ptr<const SecretBox> secrets, std::string id,
                                         auth::IssuedTokens issued) {
  // Both tokens are sealed once, before the loop. A sealing failure therefore ends the save before
  // Redis is touched, and each attempt writes the same texts.
  Result<std::string> refresh =
      SealSecret(*secrets, issued.refreshToken, SecretField::kRefreshToken, id);
  if (!refresh) co_return refresh.error();
  Result<std::string> access =
      SealSecret(*secrets, issued.accessToken, SecretField::kAccessToken, id);
  if (!access) co_return access.error();
  // Whole seconds, the unit Acquire reads back. The fraction is cut off, so 1700000000.9 becomes
  // "1700000000" and the stored expiry is not later than the issued one.
  const std::string expiry = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(issued.expiresAt.time_since_epoch())
          .count());
  for (int attempt = 0; attempt < kCompareAttempts; ++attempt) {
    auto current = co_await readSecret(*client, *secrets, id, "rt", SecretField::kRefreshToken);
    if (!current) co_return current.error();
    // Replaced, or rotated by another gateway, meanwhile: what is stored now stays.
    if (!*current || (*current)->value != issued.storedRefreshToken) co_return Result<void>();
    // The sealed texts are copied, not moved, since another attempt may need them; the compared
    // text is read afresh each time.
    std::vector<std::string> args{
        NowArg(clock.get()), id, std::move((*current)->stored), *refresh, *access, expiry};
    Result<Reply> saved = co_await client->Eval(kSaveTokensScript, {}, std::move(args));
    if (!saved) co_return StoreError(saved.error());
    if (ToInt(*saved) == 1) co_return Result<void>();
    // Written again between the read and the script (sealed anew at another gateway's start):
    // read it again.
  }
  co_return Result<void>();
}

// Carries what saveTokens needs besides the tokens, so that the sink can be called with the tokens
// alone.
struct StoreTokens {
  std::shared_ptr<redis::Client> client;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<const SecretBox> secrets;
  std::string accountID;
  asio::awaitable<Result<void>> operator()(auth::IssuedTokens issued) const {
    // Not a coroutine itself: the members are copied into saveTokens' frame, so the returned
    // awaitable does not depend on this object staying alive.
    return saveTokens(client, clock, secrets, accountID, std::move(issued));
  }
};

}  // namespace

std::shared_ptr<auth::SharedTokens> NewRedisTokens(std::shared_ptr<redis::Client> client,
                                                   std::shared_ptr<Clock> clock,
                                                   std::shared_ptr<const SecretBox> secrets,
                                                   std::string accountID, std::string owner,
                                                   std::chrono::milliseconds wait) {
  return std::make_shared<RedisTokens>(std::move(client), std::move(clock), std::move(secrets),
                                       std::move(accountID), std::move(owner), wait);
}

auth::TokenSink RedisTokenSink(std::shared_ptr<redis::Client> client, std::shared_ptr<Clock> clock,
                               std::shared_ptr<const SecretBox> secrets, std::string accountID) {
  return StoreTokens{std::move(client), std::move(clock), std::move(secrets), std::move(accountID)};
}
}  // namespace zg::pool
