-- Shared by every script of the pool. clock(): the time the script goes by, in Unix ms (the
-- first argument, or the Redis server's own when it is empty); reap(now): gives back the leases
-- whose expiry has passed.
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
