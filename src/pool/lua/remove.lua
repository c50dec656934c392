-- ARGV: id. Returns 0 when the id is unknown. Leases still held keep counting against the id.
local id = ARGV[2]
if redis.call('ZREM', 'zg:ids', id) == 0 then return 0 end
redis.call('DEL', 'zg:a:' .. id)
local as = 'zg:as:' .. id
for _, sid in ipairs(redis.call('ZRANGE', as, 0, -1)) do
  if redis.call('HGET', 'zg:s:' .. sid, 'account') == id then
    redis.call('DEL', 'zg:s:' .. sid)
    redis.call('ZREM', 'zg:sl', sid)
  end
end
redis.call('DEL', as)
return 1
