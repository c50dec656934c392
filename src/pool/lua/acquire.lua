-- The choice of an account, atomic across gateways; it keeps the rules of the contract (pool.h).
-- ARGV: session, lease id, expiry ms, global limit, account limit, session idle ms, random start,
-- most bindings, then the ids to pass over. Returns {"ok", id, version, healthy}, or the refusal:
-- {"busy"} (the global limit), {"full"} (the bound account's limit), {"none"[, seconds to the
-- soonest end of a cooldown]}.
local now = clock()
reap(now)
local sid, lease, ttl = ARGV[2], ARGV[3], tonumber(ARGV[4])
local maxGlobal, maxPer = tonumber(ARGV[5]), tonumber(ARGV[6])
local idle, rnd, maxSessions = tonumber(ARGV[7]), tonumber(ARGV[8]), tonumber(ARGV[9])
if maxGlobal > 0 and redis.call('ZCARD', 'zg:l') >= maxGlobal then return {'busy'} end
local skip = {}
for i = 10, #ARGV do skip[ARGV[i]] = true end
local function held(id) return redis.call('ZCARD', 'zg:h:' .. id) end
local function fields(id)
  local f = redis.call('HMGET', 'zg:a:' .. id, 'ver', 'locked', 'cool', 'errors', 'rl', 'fs')
  if not f[1] then return nil end
  return f
end
-- The pool's account states (StateOf in pool.h) as far as leases go: a lock and a disable alike
-- take none, a cooling account none until its cooldown ends.
local function stateOf(f)
  if f[2] == '1' then return 'locked' end
  if tonumber(f[3] or '0') > now then return 'cooling' end
  return 'usable'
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
  local f = fields(bound)
  if f and stateOf(f) == 'usable' and not skip[bound] then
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
  local f = fields(id)
  local st = f and stateOf(f)
  if st and st ~= 'locked' and not skip[id] then
    local h = held(id)
    local room = maxPer <= 0 or h < maxPer
    if st == 'cooling' then
      local cool = tonumber(f[3])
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
