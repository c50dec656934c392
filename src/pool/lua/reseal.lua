-- ARGV: id, then for each field to write again: its name, the text it holds now, the text to store.
-- Returns 1, or 0 (writing nothing) when the account is gone or a field holds another text now.
local akey = 'zg:a:' .. ARGV[2]
if redis.call('EXISTS', akey) == 0 then return 0 end
for i = 3, #ARGV, 3 do
  if (redis.call('HGET', akey, ARGV[i]) or '') ~= ARGV[i + 1] then return 0 end
end
for i = 3, #ARGV, 3 do redis.call('HSET', akey, ARGV[i], ARGV[i + 2]) end
return 1
