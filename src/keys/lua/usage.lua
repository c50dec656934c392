-- ARGV: now, key id. Returns the last minute's requests, tokens, input and output; the same for
-- the day; and the reservations open.
age()
local m = {requests = 0, tokens = 0, input = 0, output = 0}
for _, a in ipairs(window()) do
  m.requests = m.requests + 1
  m.tokens = m.tokens + a.tokens
  m.input = m.input + a.input
  m.output = m.output + a.output
end
local d = redis.call('HMGET', D, 'requests', 'tokens', 'input', 'output')
return {m.requests, m.tokens, m.input, m.output, tonumber(d[1] or '0'), tonumber(d[2] or '0'),
        tonumber(d[3] or '0'), tonumber(d[4] or '0'), redis.call('ZCARD', O)}
