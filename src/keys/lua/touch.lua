-- Records last uses. ARGV: pairs of id and Unix ms; a later use already stored stays, and a key
-- revoked meanwhile gets none. Not a change of the keys: zg:k:ver stays.
for i = 1, #ARGV, 2 do
  if redis.call('HEXISTS', 'zg:k:rec', ARGV[i]) == 1 then
    local cur = redis.call('HGET', 'zg:k:used', ARGV[i])
    if cur == false or tonumber(cur) < tonumber(ARGV[i + 1]) then
      redis.call('HSET', 'zg:k:used', ARGV[i], ARGV[i + 1])
    end
  end
end
return 1
