// The accounts' secrets in Redis checked at start: each stored secret (refresh token, access token,
// proxy URL) is opened, and those not sealed under the current key (stored in the clear before a
// key was set, or under the previous key) are sealed again; one that does not open stops the start,
// so that no replica serves a pool it cannot read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "pool/secret_box.h"
#include "redis/client.h"

namespace zg::pool {

// One pass over every account. The number of values sealed again; an error of kind kLocalConfig
// naming the account and field of a value that does not open, or of kind kStoreUnavailable when
// Redis cannot be reached. A value another gateway writes meanwhile is read again; the pass never
// overwrites it.
boost::asio::awaitable<Result<std::size_t>> ResealSecrets(std::shared_ptr<redis::Client> client,
                                                          std::shared_ptr<const SecretBox> secrets);

// The pass before the shards run, on a connection of its own to `endpoint` (made with `options`,
// its TLS files among them); blocks the caller. Nothing when Redis does not answer within `wait`
// (or is lost during the pass).
Result<std::optional<std::size_t>> ResealSecretsAtStart(const redis::Endpoint& endpoint,
                                                        const redis::Options& options,
                                                        std::shared_ptr<const SecretBox> secrets,
                                                        std::chrono::milliseconds wait);

// The pass on `executor` (one of `client`'s) once Redis answers, tried again after each outage
// until it has run; then `done` gets its result, never one of a store that is away.
void ResealSecretsWhenReachable(std::shared_ptr<redis::Client> client,
                                std::shared_ptr<const SecretBox> secrets,
                                boost::asio::any_io_executor executor,
                                std::function<void(Result<std::size_t>)> done);

}  // namespace zg::pool
