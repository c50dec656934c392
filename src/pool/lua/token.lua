-- ARGV: id, owner, lock ms, margin ms. {"fresh", token, expiry} while the stored access token is
-- good; else {"locked", refresh token, access token, expiry} once the lock is taken; {"wait"}
-- while another holds it; {"gone"} when the account is not there.
local f = redis.call('HMGET', 'zg:a:' .. ARGV[2], 'rt', 'at', 'atexp')
if not f[1] then return {'gone'} end
local at, exp = f[2] or '', tonumber(f[3] or '0')
if at ~= '' and exp * 1000 - tonumber(ARGV[5]) > clock() then
  return {'fresh', at, tostring(exp)}
end
if redis.call('SET', 'zg:tl:' .. ARGV[2], ARGV[3], 'NX', 'PX', ARGV[4]) then
  return {'locked', f[1], at, tostring(exp)}
end
return {'wait'}
