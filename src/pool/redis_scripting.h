// What the Redis pool's parts share to run their scripts (redis_pool.cpp, redis_tokens.cpp): the
// scripts' time argument, reading replies, and the errors of a store that is away or answered
// what it should not. Internal to the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "pool/clock.h"
#include "redis/client.h"

namespace zg::pool::redisdetail {

// The first argument of every script is the time it goes by, in Unix ms; empty for the Redis
// server's own (RedisPoolOptions::clock). A script is the shared prelude (lua/prelude.lua) and
// its own body.
redis::Script PoolScript(std::string_view body);
redis::Script PoolScript(std::string_view part, std::string_view body);
std::string NowArg(const Clock* clock);

// The Redis client fails a command only when the server cannot be reached or did not answer in
// time: the store is unavailable.
Error StoreError(const Error& cause);
Error Malformed(std::string_view what);

std::int64_t ToInt(const redis::Reply& r);
std::string MsString(std::chrono::milliseconds ms);
bool IsArrayOf(const Result<redis::Reply>& r, std::size_t atLeast);

}  // namespace zg::pool::redisdetail
