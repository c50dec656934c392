-- ARGV: idle ms. Returns {now, in flight, then the fields of each account}.
local now = clock()
reap(now)
local out = {tostring(now), tostring(redis.call('ZCARD', 'zg:l'))}
for _, id in ipairs(redis.call('ZRANGE', 'zg:ids', 0, -1)) do
  for _, v in ipairs(report(id, now, tonumber(ARGV[2]))) do out[#out + 1] = v end
end
return out
