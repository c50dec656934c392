-- ARGV: id, version, what ("ok", "rejected", "ratelimit", "failure"), error text, disabled
-- reason, failures before a cooldown, then the cooldown (ms) of each strike in a row from the
-- first, the last one holding for every strike after it (cooldownArgs). An outcome for an
-- earlier version of the account (replaced since) changes nothing.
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
