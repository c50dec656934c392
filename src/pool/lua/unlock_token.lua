-- ARGV: id, owner.
if redis.call('GET', 'zg:tl:' .. ARGV[2]) == ARGV[3] then redis.call('DEL', 'zg:tl:' .. ARGV[2]) end
return 1
