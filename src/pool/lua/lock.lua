-- ARGV: id, "1" to lock or "0" to unlock, reason. Unlocking also ends the health record: the
-- operator's override. Returns 0 when the id is unknown.
local akey = 'zg:a:' .. ARGV[2]
if redis.call('ZSCORE', 'zg:ids', ARGV[2]) == false then return 0 end
if ARGV[3] == '1' then
  redis.call('HSET', akey, 'locked', '1', 'reason', ARGV[4])
else
  redis.call('HSET', akey, 'locked', '0', 'reason', '', 'errors', 0, 'rl', 0, 'fs', 0, 'cool', 0)
end
return 1
