-- ARGV: now, key id, then the ids of reservations whose admission got no reply: each one the
-- admission made is given back; one it never made leaves nothing. Returns how many were.
age()
local n = 0
for i = 3, #ARGV do n = n + close(ARGV[i], 0, 0) end
return n
