-- ARGV: now, key id, reservation id, input and output tokens used. A reservation expired before
-- stays given back.
age()
return close(ARGV[3], tonumber(ARGV[4]), tonumber(ARGV[5]))
