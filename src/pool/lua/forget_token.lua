-- ARGV: id, the access token as stored now. Returns 1 once it is dropped, 0 when the account holds
-- another text now.
local akey = 'zg:a:' .. ARGV[2]
if redis.call('HGET', akey, 'at') ~= ARGV[3] then return 0 end
redis.call('HSET', akey, 'at', '', 'atexp', 0)
return 1
