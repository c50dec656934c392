-- Shared by the scripts of one key's counts; ARGV[2] is the key's id. zg:kl:<id>:w holds the
-- admissions of the last minute and every one still open, by admission time; :t each one's
-- tokens (<res>: its reservation, then what it used; <res>:i and <res>:o the input and output it
-- used); :o the open ones, by expiry; :m the sums of :t over the last minute's admissions
-- (tokens, input, output), kept as admissions enter and leave the window so that no admission
-- reads the whole window, and the start of the window they were taken to (since); :d the UTC day
-- counted (days since the epoch) and its requests, tokens, input and output.
local now = clock()
local base = 'zg:kl:' .. ARGV[2]
local W, T, O, M, D = base .. ':w', base .. ':t', base .. ':o', base .. ':m', base .. ':d'

local function countedDay()
  return tonumber(redis.call('HGET', D, 'day') or '-1')
end

local function forget(res)
  redis.call('ZREM', W, res)
  redis.call('HDEL', T, res, res .. ':i', res .. ':o')
end

-- What an admission counts for: its tokens, input and output.
local function countsOf(res)
  local n = redis.call('HMGET', T, res, res .. ':i', res .. ':o')
  return tonumber(n[1] or '0'), tonumber(n[2] or '0'), tonumber(n[3] or '0')
end

local function addToMinute(tokens, input, output)
  if tokens ~= 0 then redis.call('HINCRBY', M, 'tokens', tokens) end
  if input ~= 0 then redis.call('HINCRBY', M, 'input', input) end
  if output ~= 0 then redis.call('HINCRBY', M, 'output', output) end
end

-- Closes an open admission with the tokens it used: they replace its reservation, in the day it
-- was admitted in (a day ended since keeps what it had), and in the minute while it is in the
-- window. 0 when it was not open. After age(), which brings the minute's sums to now.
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
    addToMinute(tokens - old, input, output)
    redis.call('HSET', T, res, tokens, res .. ':i', input, res .. ':o', output)
  end
  return 1
end

-- The admissions of the last minute, oldest first: {at, tokens, input, output}; `limit` at most
-- from the `offset`-th on, when given.
local function window(offset, limit)
  local range = {'ZRANGEBYSCORE', W, '(' .. (now - MINUTE), '+inf', 'WITHSCORES'}
  if limit then
    range[#range + 1], range[#range + 2], range[#range + 3] = 'LIMIT', offset, limit
  end
  local got = redis.call(unpack(range))
  local list = {}
  for i = 1, #got, 2 do
    local tokens, input, output = countsOf(got[i])
    list[#list + 1] = {at = tonumber(got[i + 1]), tokens = tokens, input = input, output = output}
  end
  return list
end

-- Takes what left the window out of the minute's sums (dropping it once closed), gives back the
-- reservations whose replica stopped renewing them, and starts a new day when one began.
local function age()
  local start = now - MINUTE
  if redis.call('EXISTS', W) == 0 then
    redis.call('DEL', M)
  else
    local since = tonumber(redis.call('HGET', M, 'since') or '')
    if since and since <= start then
      local tokens, input, output = 0, 0, 0
      for _, res in ipairs(redis.call('ZRANGEBYSCORE', W, '(' .. since, start)) do
        local t, i, o = countsOf(res)
        tokens, input, output = tokens + t, input + i, output + o
        if not redis.call('ZSCORE', O, res) then forget(res) end
      end
      addToMinute(-tokens, -input, -output)
    else
      -- Counts kept before the sums were, or a clock gone back: the sums taken again.
      for _, res in ipairs(redis.call('ZRANGEBYSCORE', W, '-inf', start)) do
        if not redis.call('ZSCORE', O, res) then forget(res) end
      end
      local tokens, input, output = 0, 0, 0
      for _, a in ipairs(window()) do
        tokens, input, output = tokens + a.tokens, input + a.input, output + a.output
      end
      redis.call('HSET', M, 'tokens', tokens, 'input', input, 'output', output)
      local ttl = redis.call('PTTL', W)
      if ttl > 0 then redis.call('PEXPIRE', M, ttl) end
    end
    redis.call('HSET', M, 'since', start)
  end
  for _, res in ipairs(redis.call('ZRANGEBYSCORE', O, '-inf', now)) do close(res, 0, 0) end
  local day = math.floor(now / DAY)
  if countedDay() ~= day then
    redis.call('HSET', D, 'day', day, 'requests', 0, 'tokens', 0, 'input', 0, 'output', 0)
  end
end

-- The last minute's requests, and its tokens, input and output.
local function minute()
  local m = redis.call('HMGET', M, 'tokens', 'input', 'output')
  return redis.call('ZCOUNT', W, '(' .. (now - MINUTE), '+inf'), tonumber(m[1] or '0'),
         tonumber(m[2] or '0'), tonumber(m[3] or '0')
end
