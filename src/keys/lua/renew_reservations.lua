-- ARGV: now, expiry ms, then pairs of key id and reservation id. Reservations already settled or
-- expired stay so.
local now = clock()
local expiry = tonumber(ARGV[2])
for i = 3, #ARGV - 1, 2 do
  local base = 'zg:kl:' .. ARGV[i]
  if redis.call('ZADD', base .. ':o', 'XX', 'CH', now + expiry, ARGV[i + 1]) == 1 then
    for _, k in ipairs({base .. ':w', base .. ':t', base .. ':o', base .. ':m'}) do
      redis.call('PEXPIRE', k, keep(expiry))
    end
  end
end
return 1
