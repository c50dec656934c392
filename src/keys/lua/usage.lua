-- ARGV: now, key id. Returns the last minute's requests, tokens, input and output; the same for
-- the day; and the reservations open.
age()
local requests, tokens, input, output = minute()
local d = redis.call('HMGET', D, 'requests', 'tokens', 'input', 'output')
return {requests, tokens, input, output, tonumber(d[1] or '0'), tonumber(d[2] or '0'),
        tonumber(d[3] or '0'), tonumber(d[4] or '0'), redis.call('ZCARD', O)}
