-- One client's sliding window. ARGV: client key, limit, window ms, member. A refused request is
-- not recorded. The key expires with the window, so clients that went away leave nothing behind.
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local key = 'zg:rl:' .. ARGV[1]
redis.call('ZREMRANGEBYSCORE', key, '-inf', now - tonumber(ARGV[3]))
if redis.call('ZCARD', key) >= tonumber(ARGV[2]) then return 0 end
redis.call('ZADD', key, now, ARGV[4])
redis.call('PEXPIRE', key, ARGV[3])
return 1
