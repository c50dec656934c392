-- Every key, as one consistent reading: the change count, then for each key in the order they
-- were made its id, stored text and last use ('' when none).
local out = {redis.call('GET', 'zg:k:ver') or '0'}
for _, id in ipairs(redis.call('ZRANGE', 'zg:k:ord', 0, -1)) do
  out[#out + 1] = id
  out[#out + 1] = redis.call('HGET', 'zg:k:rec', id) or ''
  out[#out + 1] = redis.call('HGET', 'zg:k:used', id) or ''
end
return out
