-- Shared by the limit scripts. clock(): the time they go by, in Unix ms (the first argument, or
-- the Redis server's own when it is empty).
local function clock()
  if ARGV[1] ~= '' then return tonumber(ARGV[1]) end
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local MINUTE = 60000
local DAY = 86400000
-- How long a key's counts stay once nothing renews them: past every window they count in.
local function keep(expiry)
  return math.max(expiry, MINUTE) + MINUTE
end
