-- Replaces a key's record. ARGV: id, the stored text it was read as, the new name, the new text.
-- Returns -1 when the id is unknown, -2 when the record changed since it was read (read it
-- again), 0 when the new name is another key's, 1 when done.
local cur = redis.call('HGET', 'zg:k:rec', ARGV[1])
if cur == false then return -1 end
if cur ~= ARGV[2] then return -2 end
local holder = redis.call('HGET', 'zg:k:names', ARGV[3])
if holder ~= false and holder ~= ARGV[1] then return 0 end
local old = cjson.decode(cur).name
if old ~= ARGV[3] then
  redis.call('HDEL', 'zg:k:names', old)
  redis.call('HSET', 'zg:k:names', ARGV[3], ARGV[1])
end
redis.call('HSET', 'zg:k:rec', ARGV[1], ARGV[4])
redis.call('INCR', 'zg:k:ver')
return 1
