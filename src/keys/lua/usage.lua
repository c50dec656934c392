-- ARGV: now, key id. Returns {requests, tokens} of the last minute, the day's tokens, and the
-- reservations open.
age()
local list = window()
local tokens = 0
for _, a in ipairs(list) do tokens = tokens + a.tokens end
return {#list, tokens, tonumber(redis.call('HGET', D, 'tokens')), redis.call('ZCARD', O)}
