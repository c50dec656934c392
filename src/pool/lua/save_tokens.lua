-- ARGV: id, the refresh token as stored now (sealed texts differ at every write, so the caller
-- read and opened it), refresh token, access token, expiry (Unix s), the tokens as they are to be
-- stored. Returns 1, or 0 (storing nothing) when the account holds another text now.
local akey = 'zg:a:' .. ARGV[2]
if redis.call('HGET', akey, 'rt') ~= ARGV[3] then return 0 end
redis.call('HSET', akey, 'rt', ARGV[4], 'at', ARGV[5], 'atexp', ARGV[6])
return 1
