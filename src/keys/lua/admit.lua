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
-- The window costs a read per admission in it: only the per-minute limits need it.
local list = {}
if rpm or tpm then list = window() end
if rpm and #list + 1 > rpm then
  -- Room once enough of the oldest admissions have left the window.
  local at = now + MINUTE
  local k = #list + 1 - rpm
  if k >= 1 and k <= #list then at = list[k].at + MINUTE end
  return {2, at - now}
end
local tokens = 0
for _, a in ipairs(list) do tokens = tokens + a.tokens end
if tpm and tokens + estimate > tpm then
  local at = now + MINUTE  -- a reservation above the cap waits a whole window
  if estimate <= tpm then
    local left = tokens
    for _, a in ipairs(list) do
      left = left - a.tokens
      if left + estimate <= tpm then
        at = a.at + MINUTE
        break
      end
    end
  end
  return {3, at - now}
end
if tpd and tonumber(redis.call('HGET', D, 'tokens')) + estimate > tpd then
  return {4, (math.floor(now / DAY) + 1) * DAY - now}
end
redis.call('ZADD', W, now, res)
redis.call('HSET', T, res, estimate)
redis.call('ZADD', O, now + expiry, res)
redis.call('HINCRBY', D, 'tokens', estimate)
redis.call('HINCRBY', D, 'requests', 1)
for _, k in ipairs({W, T, O}) do redis.call('PEXPIRE', k, keep(expiry)) end
redis.call('PEXPIRE', D, 2 * DAY)
return {0}
