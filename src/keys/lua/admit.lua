-- ARGV: now, key id, requests per minute, tokens per minute, tokens per day, max in flight (each
-- empty for none), the reservation's tokens, its expiry ms, its id. Returns {0} when admitted,
-- else {refusal, ms until the limit has room}: 1 in flight, 2 requests per minute, 3 tokens per
-- minute, 4 tokens per day.
age()
local function limit(i)
  if ARGV[i] == '' then return nil end
  return tonumber(ARGV[i])
end
local rpm, tpm, tpd, maxInflight = limit(3), limit(4), limit(5), limit(6)
local estimate, expiry, res = tonumber(ARGV[7]), tonumber(ARGV[8]), ARGV[9]
if maxInflight and redis.call('ZCARD', O) + 1 > maxInflight then return {1, 1000} end
local requests, tokens = minute()
if rpm and requests + 1 > rpm then
  -- Room once enough of the oldest admissions have left the window.
  local at = now + MINUTE
  local k = requests + 1 - rpm
  if k >= 1 and k <= requests then at = window(k - 1, 1)[1].at + MINUTE end
  return {2, at - now}
end
if tpm and tokens + estimate > tpm then
  local at = now + MINUTE  -- a reservation above the cap waits a whole window
  if estimate <= tpm then
    -- The oldest first, a batch at a time: the room is usually found long before the end.
    local left, offset, found = tokens, 0, false
    repeat
      local batch = window(offset, 64)
      for _, a in ipairs(batch) do
        left = left - a.tokens
        if left + estimate <= tpm then
          at, found = a.at + MINUTE, true
          break
        end
      end
      offset = offset + #batch
    until found or #batch < 64
  end
  return {3, at - now}
end
if tpd and tonumber(redis.call('HGET', D, 'tokens')) + estimate > tpd then
  return {4, (math.floor(now / DAY) + 1) * DAY - now}
end
redis.call('ZADD', W, now, res)
redis.call('HSET', T, res, estimate)
redis.call('ZADD', O, now + expiry, res)
redis.call('HINCRBY', M, 'tokens', estimate)
redis.call('HSETNX', M, 'since', now - MINUTE)
redis.call('HINCRBY', D, 'tokens', estimate)
redis.call('HINCRBY', D, 'requests', 1)
for _, k in ipairs({W, T, O, M}) do redis.call('PEXPIRE', k, keep(expiry)) end
redis.call('PEXPIRE', D, 2 * DAY)
return {0}
