-- Makes a key. ARGV: id, name, the record's stored text. Returns 0 when the name is in use.
-- zg:k:rec id -> record, zg:k:names name -> id, zg:k:ord the ids in the order they were made,
-- zg:k:ver counts the changes, so a replica reloads only after one.
if redis.call('HEXISTS', 'zg:k:names', ARGV[2]) == 1 then return 0 end
redis.call('HSET', 'zg:k:rec', ARGV[1], ARGV[3])
redis.call('HSET', 'zg:k:names', ARGV[2], ARGV[1])
redis.call('ZADD', 'zg:k:ord', redis.call('INCR', 'zg:k:seq'), ARGV[1])
redis.call('INCR', 'zg:k:ver')
return 1
