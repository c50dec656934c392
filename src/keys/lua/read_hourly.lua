-- Reads hourly usage. ARGV: the hours (Unix s). Returns, for each hour that has counts, the hour
-- and its hash's fields and values.
local out = {}
for _, hour in ipairs(ARGV) do
  local fields = redis.call('HGETALL', 'zg:u:' .. hour)
  if #fields > 0 then
    out[#out + 1] = hour
    out[#out + 1] = fields
  end
end
return out
