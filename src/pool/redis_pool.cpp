#include "pool/redis_pool.h"

#include <algorithm>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/hex.h"
#include "common/log.h"
#include "pool/clock.h"
#include "pool/redis_scripting.h"
#include "pool/redis_scripts.h"
#include "pool/redis_tokens.h"

namespace zg::pool {
namespace asio = boost::asio;
namespace json = boost::json;
using redis::Reply;
using redis::Script;
using namespace redisdetail;  // NOLINT: the pool's own helpers

namespace {

// Every key is under "zg:". Account ids and session ids are arguments, never script text.
//   zg:ids        sorted set: account ids, scored by the order they were first added
//   zg:seq        counter: account versions
//   zg:a:<id>     hash: ver, auth (JSON of the credentials but the token), rt, source, proxy,
//                 locked, reason, at, atexp (Unix s), total, used (ms), errors, rl, fs, cool (ms),
//                 lasterr; rt, at and proxy as the pool's SecretBox seals them (secret_box.h),
//                 which the scripts carry as they are
//   zg:l          sorted set: every lease "<lease id> <account id>", scored by its expiry (ms)
//   zg:h:<id>     sorted set: the leases held on the account, scored by expiry
//   zg:s:<sid>    hash: a session binding (account, created, last, count); expires when idle
//   zg:as:<id>    sorted set: sessions bound to the account, scored by their last use
//   zg:sl         sorted set: every session binding, scored by its last use (ms); the idle ones
//                 and those past the cap are taken from its low end
//   zg:tl:<id>    string: the account's token exchange lock, holding its owner's id
// The first argument of every script is the time it goes by (redis_scripting.h); the arguments
// each script lists come after it.
const Script kAcquireScript = PoolScript(lua::kAcquire);
const Script kReleaseScript = PoolScript(lua::kRelease);
const Script kRenewScript = PoolScript(lua::kRenew);
const Script kOutcomeScript = PoolScript(lua::kOutcome);
const Script kAddScript = PoolScript(lua::kAdd);
const Script kRemoveScript = PoolScript(lua::kRemove);
const Script kLockScript = PoolScript(lua::kLock);
const Script kStatusScript = PoolScript(lua::kReport, lua::kStatus);
const Script kHistoryScript = PoolScript(lua::kReport, lua::kHistory);
const Script kCountsScript = PoolScript(lua::kCounts);
const Script kAccountScript = PoolScript(lua::kAccount);

// The fields of an account report, in order, after its id (accountReport reads them).
constexpr int kReportFields = 9;

std::vector<std::string> argsAt(const Clock* clock, std::vector<std::string> args) {
  args.insert(args.begin(), NowArg(clock));
  return args;
}

constexpr std::chrono::milliseconds kSessionIdle =
    std::chrono::duration_cast<std::chrono::milliseconds>(SessionIdleTimeout);

std::chrono::system_clock::time_point atMillis(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// One account of a status or history report, from its kReportFields + 1 fields at `at`.
AccountReport accountReport(const std::vector<Reply>& f, size_t at, std::int64_t now) {
  AccountReport r;
  r.ID = f[at].str;
  r.Source = f[at + 1].str;
  r.Disabled = f[at + 2].str == "1";
  r.TotalRequests = ToInt(f[at + 3]);
  r.ErrorCount = ToInt(f[at + 4]);
  if (r.Disabled) r.DisabledReason = f[at + 5].str;
  if (std::int64_t cool = ToInt(f[at + 6]); cool > now) r.CooldownUntil = atMillis(cool);
  r.LastError = f[at + 7].str;
  r.ActiveSessions = ToInt(f[at + 8]);
  r.InFlight = ToInt(f[at + 9]);
  r.State = StateOf(r.Disabled, r.DisabledReason, r.CooldownUntil.has_value());
  return r;
}

// The credentials but the refresh token (kept apart, for its compare-and-set), one row a member:
// the same table writes and reads the JSON.
struct AuthField {
  std::string_view name;
  std::string auth::AuthConfig::*member;
};
constexpr AuthField kAuthFields[] = {
    {"auth_type", &auth::AuthConfig::AuthType},
    {"sso_start_url", &auth::AuthConfig::SSOStartURL},
    {"sso_region", &auth::AuthConfig::SSORegion},
    {"sso_account_id", &auth::AuthConfig::SSOAccountID},
    {"sso_role_name", &auth::AuthConfig::SSORoleName},
    {"creds_file", &auth::AuthConfig::CredsFile},
};

std::string authJSON(const auth::AuthConfig& c) {
  json::object o;
  for (const AuthField& f : kAuthFields) o[f.name] = c.*f.member;
  return json::serialize(o);
}

auth::AuthConfig authFromJSON(std::string_view text, std::string refreshToken) {
  auth::AuthConfig c;
  c.RefreshToken = std::move(refreshToken);
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return c;
  for (const AuthField& f : kAuthFields) {
    if (const json::value* m = v.as_object().if_contains(f.name); m && m->is_string()) {
      c.*f.member = m->as_string();
    }
  }
  return c;
}

}  // namespace

// ---- leases ----

class RedisPool::Hooks final : public LeaseHooks {
 public:
  Hooks(std::shared_ptr<RedisPool> pool, std::string leaseID, std::string accountID,
        std::string version, bool healthy)
      : pool_(std::move(pool)),
        leaseID_(std::move(leaseID)),
        accountID_(std::move(accountID)),
        version_(std::move(version)),
        healthy_(healthy) {}

  void Release() override { pool_->release(leaseID_, accountID_); }

  void Outcome(const Error* failure) override {
    // A success on a healthy account changes nothing: no round trip.
    if (failure == nullptr && healthy_) return;
    pool_->reportOutcome(accountID_, version_, failure);
    healthy_ = failure == nullptr;
  }

  asio::awaitable<void> StoreDisabled() override {
    // The outcome went out before on this connection: its answer means it is applied.
    std::vector<std::string> ping{"PING"};
    Result<Reply> done = co_await pool_->client_->Command(std::move(ping));
    if (!done) LogLine("Account " + accountID_ + " disabled, not stored: " + done.error().text);
  }

 private:
  std::shared_ptr<RedisPool> pool_;
  std::string leaseID_;
  std::string accountID_;
  std::string version_;
  bool healthy_;
};

namespace {

std::string randomHex(std::size_t bytes) {
  std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) AppendHex(out, static_cast<unsigned char>(device()));
  return out;
}

asio::awaitable<bool> renewOnce(std::weak_ptr<RedisPool> weakPool) {
  auto pool = weakPool.lock();
  if (!pool) co_return false;
  co_await pool->RenewLeases();
  co_return true;
}

}  // namespace

RedisPool::RedisPool(std::shared_ptr<redis::Client> client, auth::TokenExchangeSettings tokens,
                     RedisPoolOptions options)
    : client_(std::move(client)),
      tokens_(std::move(tokens)),
      leaseExpiry_(options.leaseExpiry),
      leaseExpiryArg_(MsString(leaseExpiry_)),
      sessionIdleArg_(MsString(kSessionIdle)),
      idPrefix_(randomHex(8)),
      clock_(std::move(options.clock)),
      tokenLockWait_(options.tokenLockWait),
      secrets_(options.secrets ? std::move(options.secrets) : std::make_shared<const SecretBox>()),
      limits_(WithDefaults(options.limits)) {}

RedisPool::~RedisPool() {
  Stop();
}

std::shared_ptr<RedisPool> RedisPool::New(std::shared_ptr<redis::Client> client,
                                          auth::TokenExchangeSettings tokens,
                                          RedisPoolOptions options,
                                          asio::any_io_executor executor) {
  auto pool = std::make_shared<RedisPool>(std::move(client), std::move(tokens), options);
  // Three renewals per expiry: one lost to a hiccup still leaves the lease alive.
  auto period = std::max(options.leaseExpiry / 3, std::chrono::milliseconds(100));
  pool->renew_ =
      PeriodicTask::Start(std::move(executor), period,
                          [weak = std::weak_ptr<RedisPool>(pool)] { return renewOnce(weak); });
  return pool;
}

void RedisPool::Stop() {
  if (renew_) renew_->Stop();
}

asio::awaitable<void> RedisPool::Close() {
  // The cut requests' leases go back now rather than at their expiry: their releases are sent by
  // the shards as the requests end, on their own connections; a round trip here and a pause let
  // them reach Redis.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 40 && HeldHere() > 0; ++i) {
    tick.expires_after(std::chrono::milliseconds(50));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  Stop();
  std::vector<std::string> ping{"PING"};
  Result<Reply> flushed = co_await client_->Command(std::move(ping));
  (void)flushed;
  tick.expires_after(std::chrono::milliseconds(100));
  co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::vector<std::string> RedisPool::withNow(std::vector<std::string> args) const {
  return argsAt(clock_.get(), std::move(args));
}

std::string RedisPool::newID() {
  std::lock_guard lock(mu_);
  char counter[17];
  std::snprintf(counter, sizeof counter, "%016llx", static_cast<unsigned long long>(nextID_++));
  return idPrefix_ + counter;
}

std::size_t RedisPool::HeldHere() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

std::size_t RedisPool::CachedAccounts() const {
  std::lock_guard lock(mu_);
  return accounts_.size();
}

asio::awaitable<void> RedisPool::RenewLeases() {
  std::vector<std::string> args{leaseExpiryArg_};
  {
    std::lock_guard lock(mu_);
    args.reserve(1 + 2 * held_.size());
    for (const auto& [lease, account] : held_) {
      args.push_back(lease);
      args.push_back(account);
    }
  }
  if (args.size() == 1) co_return;
  Result<Reply> renewed = co_await client_->Eval(kRenewScript, {}, withNow(std::move(args)));
  if (!renewed) LogLine("Lease renewal failed: " + renewed.error().text);
}

void RedisPool::release(const std::string& leaseID, const std::string& accountID) {
  {
    std::lock_guard lock(mu_);
    held_.erase(leaseID);
  }
  std::vector<std::string> args{leaseID, accountID};
  client_->EvalDetached(kReleaseScript, {}, withNow(std::move(args)), "lease release");
}

namespace {

// The cooldowns (ms) of the strikes in a row from the first, as CooldownFor gives them, up to the
// first that reaches the longest (or is none): the outcome script takes the last for every strike
// after it.
void appendCooldowns(std::vector<std::string>& args, double baseSeconds) {
  for (int strike = 1; strike <= 64; ++strike) {
    std::chrono::nanoseconds cooldown = CooldownFor(baseSeconds, strike);
    args.push_back(
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(cooldown).count()));
    if (cooldown >= kMaxCooldown || cooldown <= std::chrono::nanoseconds::zero()) return;
  }
}

}  // namespace

void RedisPool::reportOutcome(const std::string& accountID, const std::string& version,
                              const Error* failure) {
  std::string what = "ok";
  double baseSeconds = 0;
  std::string text;
  std::string reason(kTokenRejectedReason);
  if (failure != nullptr) {
    const Error& e = *failure;
    switch (HealthOf(e)) {
      case Health::kDisable:
        what = "rejected";
        reason = DisabledReasonFor(e);
        break;
      case Health::kCool:
        what = "ratelimit";
        baseSeconds = e.retryAfterSeconds >= 0 ? e.retryAfterSeconds
                                               : static_cast<double>(kRateLimitCooldown.count());
        break;
      case Health::kStrike:
        what = "failure";
        baseSeconds = static_cast<double>(kFailureCooldown.count());
        break;
      case Health::kNotTheAccount:
        return;
    }
    text = ErrorExcerpt(e.text);
  }
  std::vector<std::string> args{
      accountID,       version,           what,
      std::move(text), std::move(reason), std::to_string(kFailuresBeforeCooldown)};
  if (what == "ratelimit" || what == "failure") appendCooldowns(args, baseSeconds);
  client_->EvalDetached(kOutcomeScript, {}, withNow(std::move(args)), "account health");
}

asio::awaitable<void> RedisPool::dropRemovedAccounts() {
  const auto now = countsClock();
  {
    std::lock_guard lock(mu_);
    if (accounts_.empty() || now - removedCheckedAt_ < kRemovedAccountsCheck) co_return;
    removedCheckedAt_ = now;
  }
  std::vector<std::string> range{"ZRANGE", "zg:ids", "0", "-1"};
  Result<Reply> stored = co_await client_->Command(std::move(range));
  if (!stored || stored->type != Reply::Type::kArray) co_return;  // the next check tries again
  StringSet ids;
  for (const Reply& id : stored->elements) ids.insert(id.str);
  // One added and let go since the read may go too: it is read again at its next lease.
  std::lock_guard lock(mu_);
  std::erase_if(accounts_, [&](const auto& entry) {
    return !ids.contains(entry.first) && entry.second.auth.use_count() == 1;
  });
}

asio::awaitable<Result<RedisPool::Cached>> RedisPool::accountFor(std::string accountID,
                                                                 std::string version) {
  co_await dropRemovedAccounts();
  {
    std::lock_guard lock(mu_);
    if (auto found = accounts_.find(accountID);
        found != accounts_.end() && found->second.version == version) {
      co_return found->second;
    }
  }
  std::vector<std::string> args{accountID};
  Result<Reply> reply = co_await client_->Eval(kAccountScript, {}, withNow(std::move(args)));
  if (!reply) co_return StoreError(reply.error());
  if (reply->type != Reply::Type::kArray) co_return Malformed("an account");
  const std::vector<Reply>& f = reply->elements;
  if (f.size() < 6)
    co_return Error("store: account " + accountID + " not found", ErrorKind::kStoreFailed);
  // Opened before the lock: a failure leaves nothing cached.
  Result<std::string> refresh =
      OpenSecret(*secrets_, f[2].str, SecretField::kRefreshToken, accountID);
  Result<std::string> proxy = OpenSecret(*secrets_, f[3].str, SecretField::kProxyURL, accountID);
  Result<std::string> access =
      OpenSecret(*secrets_, f[4].str, SecretField::kAccessToken, accountID);
  for (const Result<std::string>* opened : {&refresh, &proxy, &access}) {
    if (!*opened) co_return opened->error();
  }
  std::lock_guard lock(mu_);
  // Another task may have made it meanwhile: one authenticator per account version, so the
  // exchanges of this gateway queue on one lock.
  Cached& cached = accounts_[accountID];
  if (cached.version == f[0].str && cached.auth) co_return cached;
  auth::AccountTokens tokens;
  tokens.sink = RedisTokenSink(client_, clock_, secrets_, accountID);
  tokens.shared = NewRedisTokens(client_, clock_, secrets_, accountID, idPrefix_ + randomHex(8),
                                 tokenLockWait_);
  tokens.accessToken = std::move(*access);
  tokens.expiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(ToInt(f[5])));
  cached.version = f[0].str;
  cached.proxyURL = std::move(*proxy);
  cached.auth = auth::NewAuthenticator(authFromJSON(f[1].str, std::move(*refresh)), tokens_,
                                       cached.proxyURL, std::move(tokens));
  co_return cached;
}

void RedisPool::SetLimits(PoolConfig limits) {
  std::lock_guard lock(mu_);
  limits_ = WithDefaults(limits);
}

asio::awaitable<LeaseResult> RedisPool::Lease(std::string_view sessionID,
                                              std::span<const std::string> tried) {
  auto self = shared_from_this();
  std::string leaseID = newID();
  static thread_local std::minstd_rand random(std::random_device{}());
  const PoolConfig limits = [&] {
    std::lock_guard lock(mu_);
    return limits_;
  }();
  std::vector<std::string> args{std::string(sessionID),
                                leaseID,
                                leaseExpiryArg_,
                                std::to_string(limits.MaxGlobalInflight),
                                std::to_string(limits.MaxInflightPerAccount),
                                sessionIdleArg_,
                                std::to_string(random() % 1000000),
                                std::to_string(limits.MaxSessions)};
  args.insert(args.end(), tried.begin(), tried.end());
  Result<Reply> reply = co_await client_->Eval(kAcquireScript, {}, withNow(std::move(args)));
  const double retry = limits.BusyRetryAfterSeconds;
  if (!IsArrayOf(reply, 1)) {
    if (!down_.exchange(true)) {
      LogLine("Leases refused, account store unavailable: " +
              (reply ? std::string("unexpected reply") : reply.error().text));
    }
    co_return Refuse(Refusal::kStoreUnavailable, 1);
  }
  if (down_.load(std::memory_order_relaxed) && down_.exchange(false)) {
    LogLine("Account store reachable again");
  }
  const std::vector<Reply>& f = reply->elements;
  const std::string& what = f[0].str;
  if (what == "busy") co_return Refuse(Refusal::kGlobalCapacity, retry);
  if (what == "full") co_return Refuse(Refusal::kAccountCapacity, retry);
  if (what == "none") {
    co_return Refuse(Refusal::kNoAccount, f.size() >= 2 ? static_cast<double>(ToInt(f[1])) : retry);
  }
  if (what != "ok" || f.size() < 4) co_return Refuse(Refusal::kStoreUnavailable, 1);
  std::string accountID = f[1].str;
  {
    std::lock_guard lock(mu_);
    held_.emplace(leaseID, accountID);
  }
  Result<Cached> account = co_await accountFor(accountID, f[2].str);
  if (!account) {
    release(leaseID, accountID);
    LogLine("Lease given back: " + account.error().text);
    co_return Refuse(Refusal::kStoreUnavailable, 1);
  }
  auto hooks = std::make_unique<Hooks>(self, leaseID, accountID, f[2].str, f[3].str == "1");
  co_return AccountLease(account->auth, std::move(accountID), account->proxyURL, std::move(hooks));
}

// ---- administration and reports ----

asio::awaitable<Result<std::string>> RedisPool::Add(auth::AuthConfig authCfg, std::string source,
                                                    std::string accountID, std::string proxyURL) {
  const bool generate = accountID.empty();
  const std::string credentials = authJSON(authCfg);
  // A generated id is chosen from the ids stored now; should another gateway take it before the
  // add, a new one is chosen.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (generate) {
      std::vector<std::string> range{"ZRANGE", "zg:ids", "0", "-1"};
      Result<Reply> stored = co_await client_->Command(std::move(range));
      if (!stored) co_return StoreError(stored.error());
      if (stored->type != Reply::Type::kArray) co_return Malformed("the account ids");
      std::vector<std::string_view> ids;
      ids.reserve(stored->elements.size());
      for (const Reply& id : stored->elements) ids.push_back(id.str);
      accountID = NextAccountID(ids);
    }
    // Sealed for this id: a value sealed for another does not open under it.
    Result<std::string> refresh =
        SealSecret(*secrets_, authCfg.RefreshToken, SecretField::kRefreshToken, accountID);
    if (!refresh) co_return refresh.error();
    Result<std::string> proxy = SealSecret(*secrets_, proxyURL, SecretField::kProxyURL, accountID);
    if (!proxy) co_return proxy.error();
    std::vector<std::string> args{accountID, credentials,       std::move(*refresh),
                                  source,    std::move(*proxy), generate ? "1" : "0"};
    Result<Reply> reply = co_await client_->Eval(kAddScript, {}, withNow(std::move(args)));
    if (!reply) co_return StoreError(reply.error());
    if (reply->type != Reply::Type::kInteger) co_return Malformed("an add");
    if (reply->integer == 1) {
      changed();
      co_return accountID;
    }
  }
  co_return Error("store: redis: no free account id after 16 tries", ErrorKind::kStoreFailed);
}

namespace {

Result<void> changeResult(const Result<Reply>& reply, const std::string& accountID) {
  if (!reply) return StoreError(reply.error());
  if (ToInt(*reply) == 0) return AccountNotFound(accountID);
  return {};
}

}  // namespace

asio::awaitable<Result<void>> RedisPool::Remove(std::string accountID) {
  std::vector<std::string> args{accountID};
  Result<Reply> reply = co_await client_->Eval(kRemoveScript, {}, withNow(std::move(args)));
  changed();
  co_return changeResult(reply, accountID);
}

asio::awaitable<Result<void>> RedisPool::setLocked(std::string accountID, bool locked,
                                                   std::string reason) {
  std::vector<std::string> args{accountID, locked ? "1" : "0", std::move(reason)};
  Result<Reply> reply = co_await client_->Eval(kLockScript, {}, withNow(std::move(args)));
  changed();
  co_return changeResult(reply, accountID);
}

asio::awaitable<Result<void>> RedisPool::Lock(std::string accountID, std::string reason) {
  return setLocked(std::move(accountID), true, std::move(reason));
}

asio::awaitable<Result<void>> RedisPool::Unlock(std::string accountID) {
  return setLocked(std::move(accountID), false, std::string());
}

asio::awaitable<Result<json::object>> RedisPool::Status() {
  std::vector<std::string> args{sessionIdleArg_};
  Result<Reply> reply = co_await client_->Eval(kStatusScript, {}, withNow(std::move(args)));
  if (!reply) co_return StoreError(reply.error());
  if (!IsArrayOf(reply, 2)) co_return Malformed("a status");
  const std::vector<Reply>& f = reply->elements;
  const std::int64_t now = ToInt(f[0]);
  std::vector<AccountReport> accounts;
  std::int64_t sessions = 0;
  for (size_t at = 2; at + kReportFields < f.size(); at += kReportFields + 1) {
    accounts.push_back(accountReport(f, at, now));
    sessions += accounts.back().ActiveSessions;
  }
  co_return StatusJSON(accounts, sessions, ToInt(f[1]));
}

asio::awaitable<Result<json::object>> RedisPool::History(std::string accountID) {
  std::vector<std::string> args{accountID, sessionIdleArg_};
  Result<Reply> reply = co_await client_->Eval(kHistoryScript, {}, withNow(std::move(args)));
  if (!reply) co_return StoreError(reply.error());
  if (reply->type != Reply::Type::kArray) co_return Malformed("a history");
  const std::vector<Reply>& f = reply->elements;
  if (f.size() < 2 + kReportFields) co_return AccountNotFound(accountID);
  const std::int64_t now = ToInt(f[0]);
  std::vector<SessionReport> sessions;
  for (size_t at = 2 + kReportFields; at + 3 < f.size(); at += 4) {
    sessions.push_back(
        {f[at].str, atMillis(ToInt(f[at + 1])), atMillis(ToInt(f[at + 2])), ToInt(f[at + 3])});
  }
  co_return HistoryJSON(accountReport(f, 1, now), sessions);
}

asio::awaitable<Result<PoolCounts>> RedisPool::fetchCounts() {
  Result<Reply> reply = co_await client_->Eval(kCountsScript, {}, withNow({}));
  if (!reply) co_return StoreError(reply.error());
  if (!IsArrayOf(reply, 1)) co_return Malformed("a count");
  const std::vector<Reply>& f = reply->elements;
  const std::int64_t now = ToInt(f[0]);
  PoolCounts counts;
  for (size_t at = 1; at + 2 < f.size(); at += 3) {
    ++counts.accounts;
    const bool locked = f[at].str == "1";
    AccountState state = StateOf(locked, locked ? f[at + 1].str : "", ToInt(f[at + 2]) > now);
    if (state == AccountState::kUsable) ++counts.usable;
  }
  co_return counts;
}

std::chrono::steady_clock::time_point RedisPool::countsClock() const {
  return clock_ ? clock_->Now().mono : std::chrono::steady_clock::now();
}

std::optional<Result<PoolCounts>> RedisPool::freshCounts() const {
  const auto now = countsClock();
  std::lock_guard lock(mu_);
  if (!counts_ || countsAfter_ != changes_ || now - countsAt_ >= kCountsMaxAge) return {};
  return counts_;
}

void RedisPool::changed() {
  std::lock_guard lock(mu_);
  ++changes_;
}

// /health and /ready ask on every call, and a burst of load-balancer probes must not become a
// burst of scripts that read every account. The copy is refreshed by the call that finds it old,
// not by a timer: a gateway nobody probes costs Redis nothing, and the answer is never older than
// kCountsMaxAge. A failure is kept as long as counts are, so an unreachable store is not asked
// more often either.
asio::awaitable<Result<PoolCounts>> RedisPool::Counts() {
  auto self = shared_from_this();
  if (auto fresh = freshCounts()) co_return std::move(*fresh);
  auth::AsyncMutex::Guard fetching = co_await countsFetch_.Lock();
  if (auto fresh = freshCounts()) co_return std::move(*fresh);  // the fetch waited for
  std::uint64_t after = 0;
  {
    std::lock_guard lock(mu_);
    after = changes_;
  }
  const auto asked = countsClock();
  Result<PoolCounts> counts = co_await fetchCounts();
  std::lock_guard lock(mu_);
  counts_ = counts;
  countsAt_ = asked;
  countsAfter_ = after;
  co_return counts;
}

}  // namespace zg::pool
