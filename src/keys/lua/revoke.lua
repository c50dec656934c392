-- Deletes a key. ARGV: id. Returns 0 when the id is unknown.
local cur = redis.call('HGET', 'zg:k:rec', ARGV[1])
if cur == false then return 0 end
redis.call('HDEL', 'zg:k:names', cjson.decode(cur).name)
redis.call('HDEL', 'zg:k:rec', ARGV[1])
redis.call('HDEL', 'zg:k:used', ARGV[1])
redis.call('ZREM', 'zg:k:ord', ARGV[1])
redis.call('INCR', 'zg:k:ver')
return 1
