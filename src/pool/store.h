// Where the pool keeps its accounts between runs: an interface that a local database and a shared
// one (several gateways on one set of accounts) can both implement.
//
// Thread safety: every operation may be called from any thread and any number of tasks at once.
// Changes are applied in the order their calls were made; each one's result is delivered on the
// caller's own executor once the change is durable (or has failed, and then nothing of it holds).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth.h"
#include "common/result.h"
#include "pool/pool.h"

namespace zg::pool {

// One account as stored.
struct StoredAccount {
  std::string ID;
  auth::AuthConfig Auth;  // the refresh token in it is the latest one the identity service gave
  std::string Source;
  std::string ProxyURL;
  bool Locked = false;
  std::string DisabledReason;  // why it is locked, when the gateway locked it itself
  // The last access token and when it expires, as Unix seconds; empty and 0 when none.
  std::string AccessToken;
  std::int64_t AccessTokenExpiresAt = 0;
};

// What a token exchange leaves behind.
struct TokenUpdate {
  // The refresh token the exchange was made with: the update applies only while the account still
  // holds it, so an exchange that ends after the account was replaced cannot undo the replacement.
  std::string PreviousRefreshToken;
  std::string RefreshToken;  // the one to use from now on (the previous one unless rotated)
  std::string AccessToken;
  std::int64_t AccessTokenExpiresAt = 0;  // Unix seconds
};

class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // Every stored account, in the order they were first stored.
  virtual boost::asio::awaitable<Result<std::vector<StoredAccount>>> LoadAll() = 0;
  // Inserts the account or replaces the one with its id, whole.
  virtual boost::asio::awaitable<Result<void>> PutAccount(StoredAccount account) = 0;
  // Removing an id that is not stored succeeds.
  virtual boost::asio::awaitable<Result<void>> RemoveAccount(std::string id) = 0;
  // Sets the lock and its reason (unlocking clears the reason); an unknown id changes nothing.
  virtual boost::asio::awaitable<Result<void>> SetLocked(std::string id, bool locked,
                                                         std::string reason) = 0;
  // Stores the tokens of an exchange; changes nothing when the account is gone or now holds
  // another refresh token than update.PreviousRefreshToken.
  virtual boost::asio::awaitable<Result<void>> SaveTokens(std::string id, TokenUpdate update) = 0;

  // Finishes every change already asked for, then lets the storage go; later calls fail. Blocks
  // the calling thread. Idempotent.
  virtual void Close() = 0;
};

// LoadAll run to its end on a private event loop, for the start before anything serves.
Result<std::vector<StoredAccount>> LoadAllBlocking(AccountStore& store);

}  // namespace zg::pool
