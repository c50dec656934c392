-- ARGV: id, access token.
local akey = 'zg:a:' .. ARGV[2]
if redis.call('HGET', akey, 'at') == ARGV[3] then redis.call('HSET', akey, 'at', '', 'atexp', 0) end
return 1
