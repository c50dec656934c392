-- ARGV: id, auth JSON, refresh token, source, proxy URL, "1" when the id was generated from the
-- ids stored a moment ago. Returns 1, or 0 when a generated id was taken meanwhile.
local id = ARGV[2]
if ARGV[7] == '1' and redis.call('ZSCORE', 'zg:ids', id) then return 0 end
local seq = redis.call('INCR', 'zg:seq')
if not redis.call('ZSCORE', 'zg:ids', id) then redis.call('ZADD', 'zg:ids', seq, id) end
local akey = 'zg:a:' .. id
redis.call('DEL', akey)
redis.call('HSET', akey, 'ver', seq, 'auth', ARGV[3], 'rt', ARGV[4], 'source', ARGV[5],
           'proxy', ARGV[6], 'locked', '0', 'used', clock())
return 1
