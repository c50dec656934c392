-- ARGV: lease id, account id.
redis.call('ZREM', 'zg:l', ARGV[2] .. ' ' .. ARGV[3])
return redis.call('ZREM', 'zg:h:' .. ARGV[3], ARGV[2])
