-- Adds hourly usage. ARGV[1]: seconds an hour's counts are kept after it ends; then groups of six:
-- hour (Unix s), row field (key, account and model, each length-prefixed), requests, errors, input
-- and output tokens. zg:u:<hour> holds the hour's counts under the row field and one letter.
local keep = tonumber(ARGV[1])
for i = 2, #ARGV, 6 do
  local k = 'zg:u:' .. ARGV[i]
  local f = ARGV[i + 1]
  local counts = {'r', 'e', 'i', 'o'}
  for j = 1, 4 do
    local n = tonumber(ARGV[i + 1 + j])
    if n ~= 0 then redis.call('HINCRBY', k, f .. '|' .. counts[j], n) end
  end
  redis.call('EXPIREAT', k, tonumber(ARGV[i]) + 3600 + keep)
end
return 1
