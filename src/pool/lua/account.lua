-- ARGV: id. Returns {version, auth JSON, refresh token, proxy, access token, its expiry} or {}.
local f = redis.call('HMGET', 'zg:a:' .. ARGV[2], 'ver', 'auth', 'rt', 'proxy', 'at', 'atexp')
if not f[1] then return {} end
return {f[1], f[2] or '{}', f[3] or '', f[4] or '', f[5] or '', f[6] or '0'}
