-- Shared by the scripts of one key's counts; ARGV[2] is the key's id. zg:kl:<id>:w holds the
-- admissions of the last minute and every one still open, by admission time; :t each one's
-- tokens (<res>: its reservation, then what it used; <res>:i and <res>:o the input and output it
-- used); :o the open ones, by expiry; :d the UTC day counted (days since the epoch) and its
-- requests, tokens, input and output.
local now = clock()
local base = 'zg:kl:' .. ARGV[2]
local W, T, O, D = base .. ':w', base .. ':t', base .. ':o', base .. ':d'

local function countedDay()
  return tonumber(redis.call('HGET', D, 'day') or '-1')
end

local function forget(res)
  redis.call('ZREM', W, res)
  redis.call('HDEL', T, res, res .. ':i', res .. ':o')
end

-- Closes an open admission with the tokens it used: they replace its reservation, in the day it
-- was admitted in (a day ended since keeps what it had). 0 when it was not open.
local function close(res, input, output)
  if redis.call('ZREM', O, res) == 0 then return 0 end
  local tokens = input + output
  local at = tonumber(redis.call('ZSCORE', W, res))
  local old = tonumber(redis.call('HGET', T, res) or '0')
  if at and math.floor(at / DAY) == countedDay() then
    redis.call('HINCRBY', D, 'tokens', tokens - old)
    redis.call('HINCRBY', D, 'input', input)
    redis.call('HINCRBY', D, 'output', output)
  end
  if not at or at <= now - MINUTE then
    forget(res)
  else
    redis.call('HSET', T, res, tokens, res .. ':i', input, res .. ':o', output)
  end
  return 1
end

-- Gives back the reservations whose replica stopped renewing them, drops what left the window,
-- and starts a new day when one began.
local function age()
  for _, res in ipairs(redis.call('ZRANGEBYSCORE', O, '-inf', now)) do close(res, 0, 0) end
  for _, res in ipairs(redis.call('ZRANGEBYSCORE', W, '-inf', now - MINUTE)) do
    if not redis.call('ZSCORE', O, res) then forget(res) end
  end
  local day = math.floor(now / DAY)
  if countedDay() ~= day then
    redis.call('HSET', D, 'day', day, 'requests', 0, 'tokens', 0, 'input', 0, 'output', 0)
  end
end

-- The admissions of the last minute, oldest first: {at, tokens, input, output}.
local function window()
  local got = redis.call('ZRANGEBYSCORE', W, '(' .. (now - MINUTE), '+inf', 'WITHSCORES')
  local list = {}
  for i = 1, #got, 2 do
    local n = redis.call('HMGET', T, got[i], got[i] .. ':i', got[i] .. ':o')
    list[#list + 1] = {at = tonumber(got[i + 1]), tokens = tonumber(n[1] or '0'),
                       input = tonumber(n[2] or '0'), output = tonumber(n[3] or '0')}
  end
  return list
end
