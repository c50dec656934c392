-- Shared by the scripts of one key's counts; ARGV[2] is the key's id. zg:kl:<id>:w holds the
-- admissions of the last minute and every one still open, by admission time; :t each one's
-- tokens (its reservation, then what it used); :o the open ones, by expiry; :d the UTC day
-- counted (days since the epoch) and its tokens.
local now = clock()
local base = 'zg:kl:' .. ARGV[2]
local W, T, O, D = base .. ':w', base .. ':t', base .. ':o', base .. ':d'

local function countedDay()
  return tonumber(redis.call('HGET', D, 'day') or '-1')
end

-- Closes an open admission with `tokens` used: they replace its reservation, in the day it was
-- admitted in (a day ended since keeps what it had). 0 when it was not open.
local function close(res, tokens)
  if redis.call('ZREM', O, res) == 0 then return 0 end
  local at = tonumber(redis.call('ZSCORE', W, res))
  local old = tonumber(redis.call('HGET', T, res) or '0')
  if at and math.floor(at / DAY) == countedDay() then
    redis.call('HINCRBY', D, 'tokens', tokens - old)
  end
  if not at or at <= now - MINUTE then
    redis.call('ZREM', W, res)
    redis.call('HDEL', T, res)
  else
    redis.call('HSET', T, res, tokens)
  end
  return 1
end

-- Gives back the reservations whose replica stopped renewing them, drops what left the window,
-- and starts a new day when one began.
local function age()
  for _, res in ipairs(redis.call('ZRANGEBYSCORE', O, '-inf', now)) do close(res, 0) end
  for _, res in ipairs(redis.call('ZRANGEBYSCORE', W, '-inf', now - MINUTE)) do
    if not redis.call('ZSCORE', O, res) then
      redis.call('ZREM', W, res)
      redis.call('HDEL', T, res)
    end
  end
  local day = math.floor(now / DAY)
  if countedDay() ~= day then redis.call('HSET', D, 'day', day, 'tokens', 0) end
end

-- The admissions of the last minute, oldest first: {at, tokens}.
local function window()
  local got = redis.call('ZRANGEBYSCORE', W, '(' .. (now - MINUTE), '+inf', 'WITHSCORES')
  local list = {}
  for i = 1, #got, 2 do
    list[#list + 1] = {at = tonumber(got[i + 1]),
                       tokens = tonumber(redis.call('HGET', T, got[i]) or '0')}
  end
  return list
end
