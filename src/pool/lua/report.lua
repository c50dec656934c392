local function report(id, now, idle)
  local f = redis.call('HMGET', 'zg:a:' .. id, 'source', 'locked', 'total', 'errors', 'reason',
                       'cool', 'lasterr')
  local active = redis.call('ZCOUNT', 'zg:as:' .. id, '(' .. (now - idle), '+inf')
  return {id, f[1] or '', f[2] or '0', f[3] or '0', f[4] or '0', f[5] or '', f[6] or '0',
          f[7] or '', tostring(active), tostring(redis.call('ZCARD', 'zg:h:' .. id))}
end
