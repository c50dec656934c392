-- ARGV: expiry ms, then pairs of lease id and account id. Leases already given back stay so.
local expiry = clock() + tonumber(ARGV[2])
for i = 3, #ARGV - 1, 2 do
  redis.call('ZADD', 'zg:l', 'XX', expiry, ARGV[i] .. ' ' .. ARGV[i + 1])
  redis.call('ZADD', 'zg:h:' .. ARGV[i + 1], 'XX', expiry, ARGV[i])
end
return 1
