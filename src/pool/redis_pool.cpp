#include "pool/redis_pool.h"

#include <algorithm>
#include <charconv>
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

namespace zg::pool {
namespace asio = boost::asio;
namespace json = boost::json;
using redis::Reply;
using redis::Script;

namespace {

// Every key is under "zg:". Account ids and session ids are arguments, never script text.
//   zg:ids        sorted set: account ids, scored by the order they were first added
//   zg:seq        counter: account versions
//   zg:a:<id>     hash: ver, auth (JSON of the credentials but the token), rt, source, proxy,
//                 locked, reason, at, atexp (Unix s), total, used (ms), errors, rl, fs, cool (ms),
//                 lasterr
//   zg:l          sorted set: every lease "<lease id> <account id>", scored by its expiry (ms)
//   zg:h:<id>     sorted set: the leases held on the account, scored by expiry
//   zg:s:<sid>    hash: a session binding (account, created, last, count); expires when idle
//   zg:as:<id>    sorted set: sessions bound to the account, scored by their last use
//   zg:sl         sorted set: every session binding, scored by its last use (ms); the idle ones
//                 and those past the cap are taken from its low end
//   zg:tl:<id>    string: the account's token exchange lock, holding its owner's id
// The first argument of every script is the time it goes by, in Unix ms; empty for the Redis
// server's own (RedisPoolOptions::clock). The arguments listed below come after it.
constexpr std::string_view kPrelude = R"lua(
local function clock()
  if ARGV[1] ~= '' then return tonumber(ARGV[1]) end
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function reap(now)
  local gone = redis.call('ZRANGEBYSCORE', 'zg:l', '-inf', now)
  for _, m in ipairs(gone) do
    local sp = string.find(m, ' ', 1, true)
    redis.call('ZREM', 'zg:h:' .. string.sub(m, sp + 1), string.sub(m, 1, sp - 1))
  end
  if #gone > 0 then redis.call('ZREMRANGEBYSCORE', 'zg:l', '-inf', now) end
end
)lua";

Script script(std::string_view body) {
  return Script(std::string(kPrelude).append(body));
}

// The choice of an account, atomic across gateways; it keeps the rules of the contract (pool.h).
// ARGV: session, lease id, expiry ms, global limit, account limit, session idle ms, random start,
// most bindings, then the ids to pass over. Returns {"ok", id, version, healthy}, or the refusal:
// {"busy"} (the global limit), {"full"} (the bound account's limit), {"none"[, seconds to the
// soonest end of a cooldown]}.
const Script kAcquireScript = script(R"lua(
local now = clock()
reap(now)
local sid, lease, ttl = ARGV[2], ARGV[3], tonumber(ARGV[4])
local maxGlobal, maxPer = tonumber(ARGV[5]), tonumber(ARGV[6])
local idle, rnd, maxSessions = tonumber(ARGV[7]), tonumber(ARGV[8]), tonumber(ARGV[9])
if maxGlobal > 0 and redis.call('ZCARD', 'zg:l') >= maxGlobal then return {'busy'} end
local skip = {}
for i = 10, #ARGV do skip[ARGV[i]] = true end
local function held(id) return redis.call('ZCARD', 'zg:h:' .. id) end
local function state(id)
  local f = redis.call('HMGET', 'zg:a:' .. id, 'ver', 'locked', 'cool', 'errors', 'rl', 'fs')
  if not f[1] then return nil end
  return f
end
local skey = 'zg:s:' .. sid
-- Before a new binding: drops the bindings idle past their time (their hashes expire by
-- themselves, their accounts' sets count only recent members), then the least recently used
-- until the new one fits. Work in proportion to what goes, never a walk of every binding.
local function makeRoom()
  redis.call('ZREMRANGEBYSCORE', 'zg:sl', '-inf', now - idle)
  local over = redis.call('ZCARD', 'zg:sl') - maxSessions + 1
  if over <= 0 then return end
  for _, old in ipairs(redis.call('ZRANGE', 'zg:sl', 0, over - 1)) do
    local oldKey = 'zg:s:' .. old
    local account = redis.call('HGET', oldKey, 'account')
    if account then redis.call('ZREM', 'zg:as:' .. account, old) end
    redis.call('DEL', oldKey)
  end
  redis.call('ZREMRANGEBYRANK', 'zg:sl', 0, over - 1)
end
local function grant(id, f, fresh)
  local akey = 'zg:a:' .. id
  redis.call('ZADD', 'zg:l', now + ttl, lease .. ' ' .. id)
  redis.call('ZADD', 'zg:h:' .. id, now + ttl, lease)
  redis.call('HINCRBY', akey, 'total', 1)
  redis.call('HSET', akey, 'used', now)
  if fresh then
    makeRoom()
    redis.call('HSET', skey, 'account', id, 'created', now, 'last', now, 'count', 1)
  else
    redis.call('HSET', skey, 'last', now)
    redis.call('HINCRBY', skey, 'count', 1)
  end
  redis.call('PEXPIRE', skey, idle)
  redis.call('ZADD', 'zg:sl', now, sid)
  local sessions = 'zg:as:' .. id
  redis.call('ZADD', sessions, now, sid)
  redis.call('ZREMRANGEBYSCORE', sessions, '-inf', now - idle)
  local healthy = (f[4] or '0') == '0' and (f[5] or '0') == '0' and (f[6] or '0') == '0'
  return {'ok', id, f[1], healthy and '1' or '0'}
end
local bound = redis.call('HGET', skey, 'account')
if bound then
  local f = state(bound)
  if f and f[2] ~= '1' and tonumber(f[3] or '0') <= now and not skip[bound] then
    if maxPer > 0 and held(bound) >= maxPer then return {'full'} end
    return grant(bound, f, false)
  end
  redis.call('ZREM', 'zg:as:' .. bound, sid)
  redis.call('ZREM', 'zg:sl', sid)
  redis.call('DEL', skey)
end
local ids = redis.call('ZRANGE', 'zg:ids', 0, -1)
local n = #ids
local best, bestF, bestHeld, soonest = nil, nil, 0, nil
for i = 0, n - 1 do
  local id = ids[(rnd + i) % n + 1]
  local f = state(id)
  if f and f[2] ~= '1' and not skip[id] then
    local h = held(id)
    local room = maxPer <= 0 or h < maxPer
    local cool = tonumber(f[3] or '0')
    if cool > now then
      if room and (not soonest or cool < soonest) then soonest = cool end
    elseif room and (not best or h < bestHeld) then
      best, bestF, bestHeld = id, f, h
    end
  end
end
if not best then
  if soonest then return {'none', tostring(math.ceil((soonest - now) / 1000))} end
  return {'none'}
end
return grant(best, bestF, true)
)lua");

// ARGV: lease id, account id.
const Script kReleaseScript = script(R"lua(
redis.call('ZREM', 'zg:l', ARGV[2] .. ' ' .. ARGV[3])
return redis.call('ZREM', 'zg:h:' .. ARGV[3], ARGV[2])
)lua");

// ARGV: expiry ms, then pairs of lease id and account id. Leases already given back stay so.
const Script kRenewScript = script(R"lua(
local expiry = clock() + tonumber(ARGV[2])
for i = 3, #ARGV - 1, 2 do
  redis.call('ZADD', 'zg:l', 'XX', expiry, ARGV[i] .. ' ' .. ARGV[i + 1])
  redis.call('ZADD', 'zg:h:' .. ARGV[i + 1], 'XX', expiry, ARGV[i])
end
return 1
)lua");

// ARGV: id, version, what ("ok", "rejected", "ratelimit", "failure"), error text, disabled
// reason, failures before a cooldown, then the cooldown (ms) of each strike in a row from the
// first, the last one holding for every strike after it (cooldownArgs). An outcome for an
// earlier version of the account (replaced since) changes nothing.
const Script kOutcomeScript = script(R"lua(
local akey = 'zg:a:' .. ARGV[2]
if redis.call('HGET', akey, 'ver') ~= ARGV[3] then return 0 end
local what = ARGV[4]
if what == 'ok' then
  redis.call('HSET', akey, 'errors', 0, 'rl', 0, 'fs', 0)
  return 1
end
local function cooldownOf(strike)
  return tonumber(ARGV[7 + math.min(strike, #ARGV - 7)])
end
local cooldown = 0
if what == 'rejected' then
  redis.call('HSET', akey, 'locked', '1', 'reason', ARGV[6])
elseif what == 'ratelimit' then
  cooldown = cooldownOf(redis.call('HINCRBY', akey, 'rl', 1))
else
  local over = redis.call('HINCRBY', akey, 'fs', 1) - tonumber(ARGV[7]) + 1
  if over >= 1 then cooldown = cooldownOf(over) end
end
redis.call('HINCRBY', akey, 'errors', 1)
redis.call('HSET', akey, 'lasterr', ARGV[5])
if cooldown > 0 then
  local untilMs = clock() + cooldown
  if untilMs > tonumber(redis.call('HGET', akey, 'cool') or '0') then
    redis.call('HSET', akey, 'cool', untilMs)
  end
end
return 1
)lua");

// ARGV: id, auth JSON, refresh token, source, proxy URL, "1" when the id was generated from the
// ids stored a moment ago. Returns 1, or 0 when a generated id was taken meanwhile.
const Script kAddScript = script(R"lua(
local id = ARGV[2]
if ARGV[7] == '1' and redis.call('ZSCORE', 'zg:ids', id) then return 0 end
local seq = redis.call('INCR', 'zg:seq')
if not redis.call('ZSCORE', 'zg:ids', id) then redis.call('ZADD', 'zg:ids', seq, id) end
local akey = 'zg:a:' .. id
redis.call('DEL', akey)
redis.call('HSET', akey, 'ver', seq, 'auth', ARGV[3], 'rt', ARGV[4], 'source', ARGV[5],
           'proxy', ARGV[6], 'locked', '0', 'used', clock())
return 1
)lua");

// ARGV: id. Returns 0 when the id is unknown. Leases still held keep counting against the id.
const Script kRemoveScript = script(R"lua(
local id = ARGV[2]
if redis.call('ZREM', 'zg:ids', id) == 0 then return 0 end
redis.call('DEL', 'zg:a:' .. id)
local as = 'zg:as:' .. id
for _, sid in ipairs(redis.call('ZRANGE', as, 0, -1)) do
  if redis.call('HGET', 'zg:s:' .. sid, 'account') == id then
    redis.call('DEL', 'zg:s:' .. sid)
    redis.call('ZREM', 'zg:sl', sid)
  end
end
redis.call('DEL', as)
return 1
)lua");

// ARGV: id, "1" to lock or "0" to unlock, reason. Unlocking also ends the health record: the
// operator's override. Returns 0 when the id is unknown.
const Script kLockScript = script(R"lua(
local akey = 'zg:a:' .. ARGV[2]
if redis.call('ZSCORE', 'zg:ids', ARGV[2]) == false then return 0 end
if ARGV[3] == '1' then
  redis.call('HSET', akey, 'locked', '1', 'reason', ARGV[4])
else
  redis.call('HSET', akey, 'locked', '0', 'reason', '', 'errors', 0, 'rl', 0, 'fs', 0, 'cool', 0)
end
return 1
)lua");

// The fields of an account report, in order, after its id (accountReport reads them).
constexpr int kReportFields = 9;
constexpr std::string_view kReportLua = R"lua(
local function report(id, now, idle)
  local f = redis.call('HMGET', 'zg:a:' .. id, 'source', 'locked', 'total', 'errors', 'reason',
                       'cool', 'lasterr')
  local active = redis.call('ZCOUNT', 'zg:as:' .. id, '(' .. (now - idle), '+inf')
  return {id, f[1] or '', f[2] or '0', f[3] or '0', f[4] or '0', f[5] or '', f[6] or '0',
          f[7] or '', tostring(active), tostring(redis.call('ZCARD', 'zg:h:' .. id))}
end
)lua";

// ARGV: idle ms. Returns {now, in flight, then the fields of each account}.
const Script kStatusScript = script(std::string(kReportLua) + R"lua(
local now = clock()
reap(now)
local out = {tostring(now), tostring(redis.call('ZCARD', 'zg:l'))}
for _, id in ipairs(redis.call('ZRANGE', 'zg:ids', 0, -1)) do
  for _, v in ipairs(report(id, now, tonumber(ARGV[2]))) do out[#out + 1] = v end
end
return out
)lua");

// ARGV: id, idle ms. Returns {} for an unknown id, else {now, the account's fields, then
// session id, created, last used, request count for each of its sessions}.
const Script kHistoryScript = script(std::string(kReportLua) + R"lua(
local id, idle = ARGV[2], tonumber(ARGV[3])
if redis.call('ZSCORE', 'zg:ids', id) == false then return {} end
local now = clock()
local out = {tostring(now)}
for _, v in ipairs(report(id, now, idle)) do out[#out + 1] = v end
for _, sid in ipairs(redis.call('ZRANGEBYSCORE', 'zg:as:' .. id, '(' .. (now - idle), '+inf')) do
  local b = redis.call('HMGET', 'zg:s:' .. sid, 'account', 'created', 'last', 'count')
  if b[1] == id then
    out[#out + 1] = sid
    out[#out + 1] = b[2] or '0'
    out[#out + 1] = b[3] or '0'
    out[#out + 1] = b[4] or '0'
  end
end
return out
)lua");

// Returns {accounts, usable}.
const Script kCountsScript = script(R"lua(
local now = clock()
local ids = redis.call('ZRANGE', 'zg:ids', 0, -1)
local usable = 0
for _, id in ipairs(ids) do
  local f = redis.call('HMGET', 'zg:a:' .. id, 'locked', 'cool')
  if f[1] ~= '1' and tonumber(f[2] or '0') <= now then usable = usable + 1 end
end
return {#ids, usable}
)lua");

// ARGV: id. Returns {version, auth JSON, refresh token, proxy, access token, its expiry} or {}.
const Script kAccountScript = script(R"lua(
local f = redis.call('HMGET', 'zg:a:' .. ARGV[2], 'ver', 'auth', 'rt', 'proxy', 'at', 'atexp')
if not f[1] then return {} end
return {f[1], f[2] or '{}', f[3] or '', f[4] or '', f[5] or '', f[6] or '0'}
)lua");

// ARGV: id, owner, lock ms, margin ms. {"fresh", token, expiry} while the stored access token is
// good; else {"locked", refresh token, access token, expiry} once the lock is taken; {"wait"}
// while another holds it; {"gone"} when the account is not there.
const Script kTokenScript = script(R"lua(
local f = redis.call('HMGET', 'zg:a:' .. ARGV[2], 'rt', 'at', 'atexp')
if not f[1] then return {'gone'} end
local at, exp = f[2] or '', tonumber(f[3] or '0')
if at ~= '' and exp * 1000 - tonumber(ARGV[5]) > clock() then
  return {'fresh', at, tostring(exp)}
end
if redis.call('SET', 'zg:tl:' .. ARGV[2], ARGV[3], 'NX', 'PX', ARGV[4]) then
  return {'locked', f[1], at, tostring(exp)}
end
return {'wait'}
)lua");

// ARGV: id, owner.
const Script kUnlockTokenScript = script(R"lua(
if redis.call('GET', 'zg:tl:' .. ARGV[2]) == ARGV[3] then redis.call('DEL', 'zg:tl:' .. ARGV[2]) end
return 1
)lua");

// ARGV: id, previous refresh token, refresh token, access token, expiry (Unix s). Stores only
// while the account still holds the previous refresh token.
const Script kSaveTokensScript = script(R"lua(
local akey = 'zg:a:' .. ARGV[2]
if redis.call('HGET', akey, 'rt') ~= ARGV[3] then return 0 end
redis.call('HSET', akey, 'rt', ARGV[4], 'at', ARGV[5], 'atexp', ARGV[6])
return 1
)lua");

// ARGV: id, access token.
const Script kForgetTokenScript = script(R"lua(
local akey = 'zg:a:' .. ARGV[2]
if redis.call('HGET', akey, 'at') == ARGV[3] then redis.call('HSET', akey, 'at', '', 'atexp', 0) end
return 1
)lua");

// The time argument of a script (see kPrelude).
std::string nowArg(const Clock* clock) {
  if (clock == nullptr) return {};
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().wall.time_since_epoch())
          .count());
}

std::vector<std::string> argsAt(const Clock* clock, std::vector<std::string> args) {
  args.insert(args.begin(), nowArg(clock));
  return args;
}

Error storeError(const Error& cause) {
  Error e = cause.Wrap("store");
  e.kind = ErrorKind::kTransport;
  return e;
}

std::int64_t toInt(const Reply& r) {
  if (r.type == Reply::Type::kInteger) return r.integer;
  std::int64_t v = 0;
  std::from_chars(r.str.data(), r.str.data() + r.str.size(), v);
  return v;
}

std::string msString(std::chrono::milliseconds ms) {
  return std::to_string(ms.count());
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
  r.TotalRequests = toInt(f[at + 3]);
  r.ErrorCount = toInt(f[at + 4]);
  if (r.Disabled) r.DisabledReason = f[at + 5].str;
  if (std::int64_t cool = toInt(f[at + 6]); cool > now) r.CooldownUntil = atMillis(cool);
  r.LastError = f[at + 7].str;
  r.ActiveSessions = toInt(f[at + 8]);
  r.InFlight = toInt(f[at + 9]);
  return r;
}

bool isArrayOf(const Result<Reply>& r, size_t atLeast) {
  return r && r->type == Reply::Type::kArray && r->elements.size() >= atLeast;
}

Error malformed(std::string_view what) {
  return Error("store: redis: unexpected reply to " + std::string(what));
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

// ---- tokens shared through Redis ----

// One account's exchange lock and stored tokens. Used by one authenticator, which calls it under
// its own lock, so one task at a time.
class RedisTokens final : public auth::SharedTokens {
 public:
  RedisTokens(std::shared_ptr<redis::Client> client, std::shared_ptr<Clock> clock,
              std::string accountID, std::string owner)
      : client_(std::move(client)),
        clock_(std::move(clock)),
        id_(std::move(accountID)),
        owner_(std::move(owner)) {}

  asio::awaitable<Result<State>> Acquire(std::chrono::seconds margin) override {
    const auto deadline = std::chrono::steady_clock::now() + kTokenLockExpiry;
    std::chrono::milliseconds pause{10};
    for (;;) {
      std::vector<std::string> args{
          nowArg(clock_.get()), id_, owner_,
          msString(std::chrono::duration_cast<std::chrono::milliseconds>(kTokenLockExpiry)),
          msString(std::chrono::duration_cast<std::chrono::milliseconds>(margin))};
      Result<Reply> reply = co_await client_->Eval(kTokenScript, {}, std::move(args));
      if (!reply) co_return storeError(reply.error());
      if (!isArrayOf(reply, 1)) co_return malformed("the token lock");
      const std::vector<Reply>& f = reply->elements;
      const std::string& what = f[0].str;
      if (what == "fresh" && f.size() >= 3) {
        State state;
        state.accessToken = f[1].str;
        state.expiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(toInt(f[2])));
        co_return state;
      }
      if (what == "locked" && f.size() >= 4) {
        held_ = true;
        State state;
        state.exclusive = true;
        state.refreshToken = f[1].str;
        state.accessToken = f[2].str;
        state.expiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(toInt(f[3])));
        co_return state;
      }
      if (what == "gone") co_return Error("store: account " + id_ + " not found");
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return Error("store: another gateway's token exchange did not end",
                        ErrorKind::kTransport);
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
    std::vector<std::string> args{nowArg(clock_.get()), id_, owner_};
    Result<Reply> done = co_await client_->Eval(kUnlockTokenScript, {}, std::move(args));
    // Not given back: it expires by itself.
    if (!done)
      LogLine("Account " + id_ + ": token lock kept until it expires: " + done.error().text);
  }

  asio::awaitable<void> Forget(std::string token) override {
    std::vector<std::string> args{nowArg(clock_.get()), id_, std::move(token)};
    Result<Reply> done = co_await client_->Eval(kForgetTokenScript, {}, std::move(args));
    (void)done;  // the stored token expires anyway
  }

 private:
  const std::shared_ptr<redis::Client> client_;
  const std::shared_ptr<Clock> clock_;  // null: the server's
  const std::string id_;
  const std::string owner_;
  bool held_ = false;
};

asio::awaitable<Result<void>> saveTokens(std::shared_ptr<redis::Client> client,
                                         std::shared_ptr<Clock> clock, std::string id,
                                         auth::IssuedTokens issued) {
  std::vector<std::string> args{nowArg(clock.get()),
                                std::move(id),
                                std::move(issued.storedRefreshToken),
                                std::move(issued.refreshToken),
                                std::move(issued.accessToken),
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                   issued.expiresAt.time_since_epoch())
                                                   .count())};
  Result<Reply> saved = co_await client->Eval(kSaveTokensScript, {}, std::move(args));
  if (!saved) co_return storeError(saved.error());
  co_return Result<void>();
}

// The sink of a shared account: a rotated refresh token is in Redis before its access token is
// handed out.
struct RedisTokenSink {
  std::shared_ptr<redis::Client> client;
  std::shared_ptr<Clock> clock;
  std::string accountID;
  asio::awaitable<Result<void>> operator()(auth::IssuedTokens issued) const {
    return saveTokens(client, clock, accountID, std::move(issued));
  }
};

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
      limits_(WithDefaults(options.limits)),
      leaseExpiry_(options.leaseExpiry),
      leaseExpiryArg_(msString(leaseExpiry_)),
      maxGlobalArg_(std::to_string(limits_.MaxGlobalInflight)),
      maxPerAccountArg_(std::to_string(limits_.MaxInflightPerAccount)),
      sessionIdleArg_(msString(kSessionIdle)),
      maxSessionsArg_(std::to_string(limits_.MaxSessions)),
      idPrefix_(randomHex(8)),
      clock_(std::move(options.clock)) {}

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
    switch (ClassifyFailure(e)) {
      case FailureClass::kTokenRejected:
        what = "rejected";
        reason = DisabledReasonFor(e);
        break;
      case FailureClass::kRateLimited:
        what = "ratelimit";
        baseSeconds = e.retryAfterSeconds >= 0 ? e.retryAfterSeconds
                                               : static_cast<double>(kRateLimitCooldown.count());
        break;
      case FailureClass::kFailure:
        what = "failure";
        baseSeconds = static_cast<double>(kFailureCooldown.count());
        break;
      case FailureClass::kNotTheAccount:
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
  if (!reply) co_return storeError(reply.error());
  if (reply->type != Reply::Type::kArray) co_return malformed("an account");
  const std::vector<Reply>& f = reply->elements;
  if (f.size() < 6) co_return Error("store: account " + accountID + " not found");
  std::lock_guard lock(mu_);
  // Another task may have made it meanwhile: one authenticator per account version, so the
  // exchanges of this gateway queue on one lock.
  Cached& cached = accounts_[accountID];
  if (cached.version == f[0].str && cached.auth) co_return cached;
  auth::AccountTokens tokens;
  tokens.sink = RedisTokenSink{client_, clock_, accountID};
  tokens.shared =
      std::make_shared<RedisTokens>(client_, clock_, accountID, idPrefix_ + randomHex(8));
  tokens.accessToken = f[4].str;
  tokens.expiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(toInt(f[5])));
  cached.version = f[0].str;
  cached.proxyURL = f[3].str;
  cached.auth = auth::NewAuthenticator(authFromJSON(f[1].str, f[2].str), tokens_, cached.proxyURL,
                                       std::move(tokens));
  co_return cached;
}

asio::awaitable<LeaseResult> RedisPool::Lease(std::string sessionID,
                                              std::vector<std::string> tried) {
  auto self = shared_from_this();
  std::string leaseID = newID();
  static thread_local std::minstd_rand random(std::random_device{}());
  std::vector<std::string> args{sessionID,
                                leaseID,
                                leaseExpiryArg_,
                                maxGlobalArg_,
                                maxPerAccountArg_,
                                sessionIdleArg_,
                                std::to_string(random() % 1000000),
                                maxSessionsArg_};
  for (std::string& id : tried) args.push_back(std::move(id));
  Result<Reply> reply = co_await client_->Eval(kAcquireScript, {}, withNow(std::move(args)));
  const double retry = limits_.BusyRetryAfterSeconds;
  if (!isArrayOf(reply, 1)) {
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
    co_return Refuse(Refusal::kNoAccount, f.size() >= 2 ? static_cast<double>(toInt(f[1])) : retry);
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
  co_return AccountLease(account->auth, std::move(accountID), std::move(sessionID),
                         account->proxyURL, std::move(hooks));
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
      if (!stored) co_return storeError(stored.error());
      if (stored->type != Reply::Type::kArray) co_return malformed("the account ids");
      std::vector<std::string_view> ids;
      ids.reserve(stored->elements.size());
      for (const Reply& id : stored->elements) ids.push_back(id.str);
      accountID = NextAccountID(ids);
    }
    std::vector<std::string> args{accountID, credentials, authCfg.RefreshToken,
                                  source,    proxyURL,    generate ? "1" : "0"};
    Result<Reply> reply = co_await client_->Eval(kAddScript, {}, withNow(std::move(args)));
    if (!reply) co_return storeError(reply.error());
    if (reply->type != Reply::Type::kInteger) co_return malformed("an add");
    if (reply->integer == 1) {
      changed();
      co_return accountID;
    }
  }
  co_return Error("store: redis: no free account id after 16 tries");
}

namespace {

Result<void> changeResult(const Result<Reply>& reply, const std::string& accountID) {
  if (!reply) return storeError(reply.error());
  if (toInt(*reply) == 0) return AccountNotFound(accountID);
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
  if (!reply) co_return storeError(reply.error());
  if (!isArrayOf(reply, 2)) co_return malformed("a status");
  const std::vector<Reply>& f = reply->elements;
  const std::int64_t now = toInt(f[0]);
  std::vector<AccountReport> accounts;
  std::int64_t sessions = 0;
  for (size_t at = 2; at + kReportFields < f.size(); at += kReportFields + 1) {
    accounts.push_back(accountReport(f, at, now));
    sessions += accounts.back().ActiveSessions;
  }
  co_return StatusJSON(accounts, sessions, toInt(f[1]));
}

asio::awaitable<Result<json::object>> RedisPool::History(std::string accountID) {
  std::vector<std::string> args{accountID, sessionIdleArg_};
  Result<Reply> reply = co_await client_->Eval(kHistoryScript, {}, withNow(std::move(args)));
  if (!reply) co_return storeError(reply.error());
  if (reply->type != Reply::Type::kArray) co_return malformed("a history");
  const std::vector<Reply>& f = reply->elements;
  if (f.size() < 2 + kReportFields) co_return AccountNotFound(accountID);
  const std::int64_t now = toInt(f[0]);
  std::vector<SessionReport> sessions;
  for (size_t at = 2 + kReportFields; at + 3 < f.size(); at += 4) {
    sessions.push_back(
        {f[at].str, atMillis(toInt(f[at + 1])), atMillis(toInt(f[at + 2])), toInt(f[at + 3])});
  }
  co_return HistoryJSON(accountReport(f, 1, now), sessions);
}

asio::awaitable<Result<PoolCounts>> RedisPool::fetchCounts() {
  Result<Reply> reply = co_await client_->Eval(kCountsScript, {}, withNow({}));
  if (!reply) co_return storeError(reply.error());
  if (!isArrayOf(reply, 2)) co_return malformed("a count");
  co_return PoolCounts{toInt(reply->elements[0]), toInt(reply->elements[1])};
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
