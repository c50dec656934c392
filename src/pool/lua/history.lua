-- ARGV: id, idle ms. Returns {} for an unknown id, else {now, the account's fields, then
-- session id, created, last used, request count for each of its sessions}.
local id, idle = ARGV[2], tonumber(ARGV[3])
if redis.call('ZSCORE', 'zg:ids', id) == false then return {} end
local now = clock()
local out = {tostring(now)}
for _, v in ipairs(report(id, now, idle)) do out[#out + 1] = v end
for _, sid in ipairs(redis.call('ZRANGEBYSCORE', 'zg:as:' .. id, '(' .. (now - idle), '+inf')) do
  local b = redis.call('HMGET', 'zg:s:' .. sid, 'account', 'created', 'last', 'count')
  if b[1] == id then
    out[#out + 1] = sid
    out[#out + 1] = b[2] or '0'
    out[#out + 1] = b[3] or '0'
    out[#out + 1] = b[4] or '0'
  end
end
return out
