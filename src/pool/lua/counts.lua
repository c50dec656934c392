-- Returns {now, then locked, reason, cooldown end (ms) of each account}: the state of each is
-- the pool's rule (StateOf), applied by the caller.
local out = {tostring(clock())}
for _, id in ipairs(redis.call('ZRANGE', 'zg:ids', 0, -1)) do
  local f = redis.call('HMGET', 'zg:a:' .. id, 'locked', 'reason', 'cool')
  out[#out + 1] = f[1] or '0'
  out[#out + 1] = f[2] or ''
  out[#out + 1] = f[3] or '0'
end
return out
