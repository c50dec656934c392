-- ARGV: id, previous refresh token, refresh token, access token, expiry (Unix s). Stores only
-- while the account still holds the previous refresh token.
local akey = 'zg:a:' .. ARGV[2]
if redis.call('HGET', akey, 'rt') ~= ARGV[3] then return 0 end
redis.call('HSET', akey, 'rt', ARGV[4], 'at', ARGV[5], 'atexp', ARGV[6])
return 1
