// An account's tokens shared through Redis: the exchange lock that lets one gateway at a time
// exchange the account's refresh token, and the tokens it stored for the others to use.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "auth/auth.h"
#include "pool/clock.h"
#include "pool/secret_box.h"
#include "redis/client.h"

namespace zg::pool {

// How long a gateway may hold an account's exchange lock; past it another may exchange.
inline constexpr std::chrono::seconds kTokenLockExpiry =
    auth::kTokenExchangeTimeout + std::chrono::seconds(15);
// How long a request waits for another gateway's exchange of its account before it moves to
// another account, or when none takes it is answered as a store that is away (503, Retry-After:
// 1): within the time a store command may take (2 s), so a lock another gateway holds (or left
// behind when it died) holds neither the request nor its lease longer than a store that is away
// would. An exchange usually ends well within it.
inline constexpr std::chrono::milliseconds kTokenLockWait{1000};

// One account's lock and stored tokens; `owner` names this holder of the lock. The tokens are
// stored as `secrets` seals them (never null). Used by one authenticator, which calls it under its
// own lock, so one task at a time.
std::shared_ptr<auth::SharedTokens> NewRedisTokens(std::shared_ptr<redis::Client> client,
                                                   std::shared_ptr<Clock> clock,
                                                   std::shared_ptr<const SecretBox> secrets,
                                                   std::string accountID, std::string owner,
                                                   std::chrono::milliseconds wait = kTokenLockWait);

// The sink of a shared account: a rotated refresh token is in Redis before its access token is
// handed out.
auth::TokenSink RedisTokenSink(std::shared_ptr<redis::Client> client, std::shared_ptr<Clock> clock,
                               std::shared_ptr<const SecretBox> secrets, std::string accountID);

}  // namespace zg::pool
