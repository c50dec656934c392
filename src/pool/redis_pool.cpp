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
//   zg:tl:<id>    string: the account's token exchange lock, holding its owner's id
// Times are the Redis server's, so gateways with skewed clocks still agree.
constexpr std::string_view kPrelude = R"lua(
local function clock()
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

// ARGV: session, lease id, expiry ms, global limit, account limit, session idle ms, random start,
// then the ids to pass over. Returns {"ok", id, version, healthy} or {scope, message[, after]}.
const Script kAcquireScript = script(R"lua(
local now = clock()
reap(now)
local sid, lease, ttl = ARGV[1], ARGV[2], tonumber(ARGV[3])
local maxGlobal, maxPer = tonumber(ARGV[4]), tonumber(ARGV[5])
local idle, rnd = tonumber(ARGV[6]), tonumber(ARGV[7])
if maxGlobal > 0 and redis.call('ZCARD', 'zg:l') >= maxGlobal then
  return {'global', 'gateway at capacity, please retry'}
end
local skip = {}
for i = 8, #ARGV do skip[ARGV[i]] = true end
local function held(id) return redis.call('ZCARD', 'zg:h:' .. id) end
local function state(id)
  local f = redis.call('HMGET', 'zg:a:' .. id, 'ver', 'locked', 'cool', 'errors', 'rl', 'fs')
  if not f[1] then return nil end
  return f
end
local skey = 'zg:s:' .. sid
local function grant(id, f, fresh)
  local akey = 'zg:a:' .. id
  redis.call('ZADD', 'zg:l', now + ttl, lease .. ' ' .. id)
  redis.call('ZADD', 'zg:h:' .. id, now + ttl, lease)
  redis.call('HINCRBY', akey, 'total', 1)
  redis.call('HSET', akey, 'used', now)
  if fresh then
    redis.call('HSET', skey, 'account', id, 'created', now, 'last', now, 'count', 1)
  else
    redis.call('HSET', skey, 'last', now)
    redis.call('HINCRBY', skey, 'count', 1)
  end
  redis.call('PEXPIRE', skey, idle)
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
    if maxPer > 0 and held(bound) >= maxPer then
      return {'account', 'account at capacity, please retry'}
    end
    return grant(bound, f, false)
  end
  redis.call('ZREM', 'zg:as:' .. bound, sid)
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
  if soonest then
    return {'global', 'no available accounts', tostring(math.ceil((soonest - now) / 1000))}
  end
  return {'global', 'no available accounts'}
end
return grant(best, bestF, true)
)lua");

// ARGV: lease id, account id.
const Script kReleaseScript = script(R"lua(
redis.call('ZREM', 'zg:l', ARGV[1] .. ' ' .. ARGV[2])
return redis.call('ZREM', 'zg:h:' .. ARGV[2], ARGV[1])
)lua");

// ARGV: expiry ms, then pairs of lease id and account id. Leases already given back stay so.
const Script kRenewScript = script(R"lua(
local expiry = clock() + tonumber(ARGV[1])
for i = 2, #ARGV - 1, 2 do
  redis.call('ZADD', 'zg:l', 'XX', expiry, ARGV[i] .. ' ' .. ARGV[i + 1])
  redis.call('ZADD', 'zg:h:' .. ARGV[i + 1], 'XX', expiry, ARGV[i])
end
return 1
)lua");

// ARGV: id, version, what ("ok", "rejected", "ratelimit", "failure"), base cooldown ms, error
// text, disabled reason, failure cooldown ms, failures before a cooldown, longest cooldown ms.
// An outcome for an earlier version of the account (replaced since) changes nothing.
const Script kOutcomeScript = script(R"lua(
local akey = 'zg:a:' .. ARGV[1]
if redis.call('HGET', akey, 'ver') ~= ARGV[2] then return 0 end
local what = ARGV[3]
if what == 'ok' then
  redis.call('HSET', akey, 'errors', 0, 'rl', 0, 'fs', 0)
  return 1
end
local cooldown = 0
if what == 'rejected' then
  redis.call('HSET', akey, 'locked', '1', 'reason', ARGV[6])
elseif what == 'ratelimit' then
  local strikes = redis.call('HINCRBY', akey, 'rl', 1)
  cooldown = tonumber(ARGV[4]) * 2 ^ (strikes - 1)
else
  local streak = redis.call('HINCRBY', akey, 'fs', 1)
  local over = streak - tonumber(ARGV[8])
  if over >= 0 then cooldown = tonumber(ARGV[7]) * 2 ^ over end
end
cooldown = math.min(cooldown, tonumber(ARGV[9]))
redis.call('HINCRBY', akey, 'errors', 1)
redis.call('HSET', akey, 'lasterr', ARGV[5])
if cooldown > 0 then
  local untilMs = clock() + math.floor(cooldown)
  if untilMs > tonumber(redis.call('HGET', akey, 'cool') or '0') then
    redis.call('HSET', akey, 'cool', untilMs)
  end
end
return 1
)lua");

// ARGV: id ("" to make one), auth JSON, refresh token, source, proxy URL. Returns the id.
const Script kAddScript = script(R"lua(
local id = ARGV[1]
if id == '' then
  local highest = -1
  for _, x in ipairs(redis.call('ZRANGE', 'zg:ids', 0, -1)) do
    local num = tonumber(string.match(x, '^acct%-[ \t\r\f\v]*([+-]?%d+)') or '')
    if num and num > highest then highest = num end
  end
  id = 'acct-' .. string.format('%d', highest + 1)
end
local seq = redis.call('INCR', 'zg:seq')
if not redis.call('ZSCORE', 'zg:ids', id) then redis.call('ZADD', 'zg:ids', seq, id) end
local akey = 'zg:a:' .. id
redis.call('DEL', akey)
redis.call('HSET', akey, 'ver', seq, 'auth', ARGV[2], 'rt', ARGV[3], 'source', ARGV[4],
           'proxy', ARGV[5], 'locked', '0', 'used', clock())
return id
)lua");

// ARGV: id. Returns 0 when the id is unknown. Leases still held keep counting against the id.
const Script kRemoveScript = script(R"lua(
local id = ARGV[1]
if redis.call('ZREM', 'zg:ids', id) == 0 then return 0 end
redis.call('DEL', 'zg:a:' .. id)
local as = 'zg:as:' .. id
for _, sid in ipairs(redis.call('ZRANGE', as, 0, -1)) do
  if redis.call('HGET', 'zg:s:' .. sid, 'account') == id then redis.call('DEL', 'zg:s:' .. sid) end
end
redis.call('DEL', as)
return 1
)lua");

// ARGV: id, "1" to lock or "0" to unlock, reason. Unlocking also ends the health record: the
// operator's override. Returns 0 when the id is unknown.
const Script kLockScript = script(R"lua(
local akey = 'zg:a:' .. ARGV[1]
if redis.call('ZSCORE', 'zg:ids', ARGV[1]) == false then return 0 end
if ARGV[2] == '1' then
  redis.call('HSET', akey, 'locked', '1', 'reason', ARGV[3])
else
  redis.call('HSET', akey, 'locked', '0', 'reason', '', 'errors', 0, 'rl', 0, 'fs', 0, 'cool', 0)
end
return 1
)lua");

// The fields of an account report, in order, after its id.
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
  for _, v in ipairs(report(id, now, tonumber(ARGV[1]))) do out[#out + 1] = v end
end
return out
)lua");

// ARGV: id, idle ms. Returns {} for an unknown id, else {now, the account's fields, then
// session id, created, last used, request count for each of its sessions}.
const Script kHistoryScript = script(std::string(kReportLua) + R"lua(
local id, idle = ARGV[1], tonumber(ARGV[2])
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
local f = redis.call('HMGET', 'zg:a:' .. ARGV[1], 'ver', 'auth', 'rt', 'proxy', 'at', 'atexp')
if not f[1] then return {} end
return {f[1], f[2] or '{}', f[3] or '', f[4] or '', f[5] or '', f[6] or '0'}
)lua");

// ARGV: id, owner, lock ms, margin ms. {"fresh", token, expiry} while the stored access token is
// good; else {"locked", refresh token, access token, expiry} once the lock is taken; {"wait"}
// while another holds it; {"gone"} when the account is not there.
const Script kTokenScript = script(R"lua(
local f = redis.call('HMGET', 'zg:a:' .. ARGV[1], 'rt', 'at', 'atexp')
if not f[1] then return {'gone'} end
local at, exp = f[2] or '', tonumber(f[3] or '0')
if at ~= '' and exp * 1000 - tonumber(ARGV[4]) > clock() then
  return {'fresh', at, tostring(exp)}
end
if redis.call('SET', 'zg:tl:' .. ARGV[1], ARGV[2], 'NX', 'PX', ARGV[3]) then
  return {'locked', f[1], at, tostring(exp)}
end
return {'wait'}
)lua");

// ARGV: id, owner.
const Script kUnlockTokenScript = script(R"lua(
if redis.call('GET', 'zg:tl:' .. ARGV[1]) == ARGV[2] then redis.call('DEL', 'zg:tl:' .. ARGV[1]) end
return 1
)lua");

// ARGV: id, previous refresh token, refresh token, access token, expiry (Unix s). Stores only
// while the account still holds the previous refresh token.
const Script kSaveTokensScript = script(R"lua(
local akey = 'zg:a:' .. ARGV[1]
if redis.call('HGET', akey, 'rt') ~= ARGV[2] then return 0 end
redis.call('HSET', akey, 'rt', ARGV[3], 'at', ARGV[4], 'atexp', ARGV[5])
return 1
)lua");

// ARGV: id, access token.
const Script kForgetTokenScript = script(R"lua(
local akey = 'zg:a:' .. ARGV[1]
if redis.call('HGET', akey, 'at') == ARGV[2] then redis.call('HSET', akey, 'at', '', 'atexp', 0) end
return 1
)lua");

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

std::string formatMillis(std::int64_t ms) {
  return FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

// One account of a status or history report, from its kReportFields + 1 fields at `at`.
json::object accountReport(const std::vector<Reply>& f, size_t at, std::int64_t now, bool history) {
  json::object item;
  item["id"] = f[at].str;
  item["source"] = f[at + 1].str;
  item["disabled"] = f[at + 2].str == "1";
  if (!history) item["active_sessions"] = toInt(f[at + 8]);
  item["total_requests"] = toInt(f[at + 3]);
  if (!history) item["in_flight"] = toInt(f[at + 9]);
  item["error_count"] = toInt(f[at + 4]);
  if (!history) item["quota_fraction"] = 0.0;
  item["disabled_reason"] = f[at + 2].str == "1" ? TextOrNull(f[at + 5].str) : nullptr;
  std::int64_t cool = toInt(f[at + 6]);
  item["cooldown_until"] = cool > now ? json::value(formatMillis(cool)) : json::value(nullptr);
  item["last_error"] = TextOrNull(f[at + 7].str);
  return item;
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
  RedisTokens(std::shared_ptr<redis::Client> client, std::string accountID, std::string owner)
      : client_(std::move(client)), id_(std::move(accountID)), owner_(std::move(owner)) {}

  asio::awaitable<Result<State>> Acquire(std::chrono::seconds margin) override {
    const auto deadline = std::chrono::steady_clock::now() + kTokenLockExpiry;
    std::chrono::milliseconds pause{10};
    for (;;) {
      std::vector<std::string> args{
          id_, owner_,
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
    std::vector<std::string> args{id_, owner_};
    Result<Reply> done = co_await client_->Eval(kUnlockTokenScript, {}, std::move(args));
    // Not given back: it expires by itself.
    if (!done)
      LogLine("Account " + id_ + ": token lock kept until it expires: " + done.error().text);
  }

  asio::awaitable<void> Forget(std::string token) override {
    std::vector<std::string> args{id_, std::move(token)};
    Result<Reply> done = co_await client_->Eval(kForgetTokenScript, {}, std::move(args));
    (void)done;  // the stored token expires anyway
  }

 private:
  const std::shared_ptr<redis::Client> client_;
  const std::string id_;
  const std::string owner_;
  bool held_ = false;
};

asio::awaitable<Result<void>> saveTokens(std::shared_ptr<redis::Client> client, std::string id,
                                         auth::IssuedTokens issued) {
  std::vector<std::string> args{std::move(id), std::move(issued.storedRefreshToken),
                                std::move(issued.refreshToken), std::move(issued.accessToken),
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
  std::string accountID;
  asio::awaitable<Result<void>> operator()(auth::IssuedTokens issued) const {
    return saveTokens(client, accountID, std::move(issued));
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned v = device() & 0xff;
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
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
      idPrefix_(randomHex(8)) {}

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
  Result<Reply> renewed = co_await client_->Eval(kRenewScript, {}, std::move(args));
  if (!renewed) LogLine("Lease renewal failed: " + renewed.error().text);
}

void RedisPool::release(const std::string& leaseID, const std::string& accountID) {
  {
    std::lock_guard lock(mu_);
    held_.erase(leaseID);
  }
  std::vector<std::string> args{leaseID, accountID};
  client_->EvalDetached(kReleaseScript, {}, std::move(args), "lease release");
}

void RedisPool::reportOutcome(const std::string& accountID, const std::string& version,
                              const Error* failure) {
  std::string what = "ok";
  double baseMs = 0;
  std::string text;
  if (failure != nullptr) {
    const Error& e = *failure;
    switch (ClassifyFailure(e)) {
      case FailureClass::kTokenRejected:
        what = "rejected";
        break;
      case FailureClass::kRateLimited:
        what = "ratelimit";
        baseMs =
            1000 * (e.retryAfterSeconds >= 0 ? e.retryAfterSeconds
                                             : static_cast<double>(kRateLimitCooldown.count()));
        break;
      case FailureClass::kFailure:
        what = "failure";
        break;
      case FailureClass::kNotTheAccount:
        return;
    }
    text = ErrorExcerpt(e.text);
  }
  std::vector<std::string> args{accountID,
                                version,
                                std::move(what),
                                std::to_string(static_cast<std::int64_t>(baseMs)),
                                std::move(text),
                                std::string(kTokenRejectedReason),
                                std::to_string(std::chrono::milliseconds(kFailureCooldown).count()),
                                std::to_string(kFailuresBeforeCooldown),
                                std::to_string(std::chrono::milliseconds(kMaxCooldown).count())};
  client_->EvalDetached(kOutcomeScript, {}, std::move(args), "account health");
}

asio::awaitable<Result<RedisPool::Cached>> RedisPool::accountFor(std::string accountID,
                                                                 std::string version) {
  {
    std::lock_guard lock(mu_);
    if (auto found = accounts_.find(accountID);
        found != accounts_.end() && found->second.version == version) {
      co_return found->second;
    }
  }
  std::vector<std::string> args{accountID};
  Result<Reply> reply = co_await client_->Eval(kAccountScript, {}, std::move(args));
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
  tokens.sink = RedisTokenSink{client_, accountID};
  tokens.shared = std::make_shared<RedisTokens>(client_, accountID, idPrefix_ + randomHex(8));
  tokens.accessToken = f[4].str;
  tokens.expiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(toInt(f[5])));
  cached.version = f[0].str;
  cached.proxyURL = f[3].str;
  cached.auth = auth::NewAuthenticator(authFromJSON(f[1].str, f[2].str), tokens_, cached.proxyURL,
                                       std::move(tokens));
  co_return cached;
}

asio::awaitable<LeaseResult> RedisPool::Acquire(std::string sessionID,
                                                std::vector<std::string> skip) {
  auto self = shared_from_this();
  std::string leaseID = newID();
  static thread_local std::minstd_rand random(std::random_device{}());
  std::vector<std::string> args{sessionID,
                                leaseID,
                                leaseExpiryArg_,
                                maxGlobalArg_,
                                maxPerAccountArg_,
                                sessionIdleArg_,
                                std::to_string(random() % 1000000)};
  for (std::string& id : skip) args.push_back(std::move(id));
  Result<Reply> reply = co_await client_->Eval(kAcquireScript, {}, std::move(args));
  const double retry = limits_.BusyRetryAfterSeconds;
  if (!isArrayOf(reply, 2)) {
    if (!down_.exchange(true)) {
      LogLine("Leases refused, account store unavailable: " +
              (reply ? std::string("unexpected reply") : reply.error().text));
    }
    co_return PoolCapacityError{"store", 1, std::string(kStoreUnavailableMessage)};
  }
  if (down_.load(std::memory_order_relaxed) && down_.exchange(false)) {
    LogLine("Account store reachable again");
  }
  const std::vector<Reply>& f = reply->elements;
  if (f[0].str != "ok") {
    PoolCapacityError refused{f[0].str, retry, f[1].str};
    if (f.size() >= 3) refused.RetryAfterSeconds = static_cast<double>(toInt(f[2]));
    co_return refused;
  }
  if (f.size() < 4) co_return PoolCapacityError{"store", 1, std::string(kStoreUnavailableMessage)};
  std::string accountID = f[1].str;
  {
    std::lock_guard lock(mu_);
    held_.emplace(leaseID, accountID);
  }
  Result<Cached> account = co_await accountFor(accountID, f[2].str);
  if (!account) {
    release(leaseID, accountID);
    LogLine("Lease given back: " + account.error().text);
    co_return PoolCapacityError{"store", 1, std::string(kStoreUnavailableMessage)};
  }
  auto hooks = std::make_unique<Hooks>(self, leaseID, accountID, f[2].str, f[3].str == "1");
  co_return AccountLease(account->auth, std::move(accountID), std::move(sessionID),
                         account->proxyURL, std::move(hooks));
}

// ---- administration and reports ----

asio::awaitable<Result<std::string>> RedisPool::Add(auth::AuthConfig authCfg, std::string source,
                                                    std::string accountID, std::string proxyURL) {
  std::vector<std::string> args{std::move(accountID), authJSON(authCfg),
                                std::move(authCfg.RefreshToken), std::move(source),
                                std::move(proxyURL)};
  Result<Reply> reply = co_await client_->Eval(kAddScript, {}, std::move(args));
  if (!reply) co_return storeError(reply.error());
  if (reply->type != Reply::Type::kString) co_return malformed("an add");
  co_return std::move(reply->str);
}

namespace {

Result<void> changed(const Result<Reply>& reply, const std::string& accountID) {
  if (!reply) return storeError(reply.error());
  if (toInt(*reply) == 0) return Error("account " + accountID + " not found");
  return {};
}

}  // namespace

asio::awaitable<Result<void>> RedisPool::Remove(std::string accountID) {
  std::vector<std::string> args{accountID};
  Result<Reply> reply = co_await client_->Eval(kRemoveScript, {}, std::move(args));
  co_return changed(reply, accountID);
}

asio::awaitable<Result<void>> RedisPool::SetLocked(std::string accountID, bool locked,
                                                   std::string reason) {
  std::vector<std::string> args{accountID, locked ? "1" : "0", std::move(reason)};
  Result<Reply> reply = co_await client_->Eval(kLockScript, {}, std::move(args));
  co_return changed(reply, accountID);
}

asio::awaitable<Result<json::object>> RedisPool::Status() {
  std::vector<std::string> args{sessionIdleArg_};
  Result<Reply> reply = co_await client_->Eval(kStatusScript, {}, std::move(args));
  if (!reply) co_return storeError(reply.error());
  if (!isArrayOf(reply, 2)) co_return malformed("a status");
  const std::vector<Reply>& f = reply->elements;
  const std::int64_t now = toInt(f[0]);
  json::array accounts;
  std::int64_t sessions = 0;
  for (size_t at = 2; at + kReportFields < f.size(); at += kReportFields + 1) {
    json::object item = accountReport(f, at, now, false);
    sessions += item["active_sessions"].as_int64();
    accounts.emplace_back(std::move(item));
  }
  json::object status;
  status["account_count"] = static_cast<std::int64_t>(accounts.size());
  status["session_count"] = sessions;
  status["global_inflight"] = toInt(f[1]);
  status["accounts"] = std::move(accounts);
  co_return status;
}

asio::awaitable<Result<json::object>> RedisPool::History(std::string accountID) {
  std::vector<std::string> args{accountID, sessionIdleArg_};
  Result<Reply> reply = co_await client_->Eval(kHistoryScript, {}, std::move(args));
  if (!reply) co_return storeError(reply.error());
  if (reply->type != Reply::Type::kArray) co_return malformed("a history");
  const std::vector<Reply>& f = reply->elements;
  if (f.size() < 2 + kReportFields) co_return Error("account " + accountID + " not found");
  const std::int64_t now = toInt(f[0]);
  json::object history = accountReport(f, 1, now, true);
  json::array sessions;
  for (size_t at = 2 + kReportFields; at + 3 < f.size(); at += 4) {
    json::object item;
    item["session_id"] = f[at].str;
    item["created_at"] = formatMillis(toInt(f[at + 1]));
    item["last_used"] = formatMillis(toInt(f[at + 2]));
    item["request_count"] = toInt(f[at + 3]);
    sessions.emplace_back(std::move(item));
  }
  history["sessions"] = std::move(sessions);
  co_return history;
}

asio::awaitable<Result<PoolCounts>> RedisPool::Counts() {
  std::vector<std::string> none;
  Result<Reply> reply = co_await client_->Eval(kCountsScript, {}, std::move(none));
  if (!reply) co_return storeError(reply.error());
  if (!isArrayOf(reply, 2)) co_return malformed("a count");
  co_return PoolCounts{toInt(reply->elements[0]), toInt(reply->elements[1])};
}

}  // namespace zg::pool
