// API-key guard. Read-only after construction; safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/string_hash.h"
#include "server/http.h"

namespace zg::keys {
struct KeyRecord;
}  // namespace zg::keys

namespace zg::guards {

// Client keys managed at run time beside the configured ones (keys/key_store.h). Safe from any
// thread.
class ManagedKeys {
 public:
  virtual ~ManagedKeys() = default;
  // Whether any managed key exists: then a key is asked for even where none is configured.
  virtual bool Active() const = 0;
  // The record of the managed key `presented` when it may be used now, else null.
  virtual std::shared_ptr<const keys::KeyRecord> Find(std::string_view presented) = 0;
  // Whether the keys are known here yet (a shared store is read once before they are).
  virtual bool Ready() const { return true; }
  // Reads them when they are not; false when that cannot be done now.
  virtual boost::asio::awaitable<bool> BecomeReady() { co_return true; }
};

// The key a request presents: the Authorization value without its Bearer scheme, else x-api-key.
std::string_view PresentedKey(std::string_view authorization, std::string_view xAPIKey);

class APIKeyMiddleware {
 public:
  explicit APIKeyMiddleware(const std::vector<std::string>& keys);

  // Passes a request with an accepted key to `next`; answers 401 otherwise. With `managed`, its
  // keys are accepted too (the request then carries the key's record: Request::ManagedKey), and
  // once it holds any a key is asked for even when no key is configured. A request without a
  // configured key waits for the managed keys to be known, and gets 503 with Retry-After when
  // they cannot be read now.
  server::Handler Handle(server::Handler next,
                         std::shared_ptr<ManagedKeys> managed = nullptr) const;

  // The check Handle makes, for one request: true when it may go on; otherwise the refusal is
  // answered. The guard, and `managed` when given, must outlive the call.
  boost::asio::awaitable<bool> Admit(server::Request& r, server::Response& w,
                                     ManagedKeys* managed = nullptr) const;
  // The same without waiting; nothing (and nothing answered) when the managed keys must be read
  // first: then Admit must be awaited.
  std::optional<bool> AdmitNow(server::Request& r, server::Response& w,
                               ManagedKeys* managed = nullptr) const;

  // Whether a request carrying these header values may pass; sets `missing` when it carried none,
  // and `found` (when given) to the record of the managed key it carried.
  bool Allows(std::string_view authorization, std::string_view xAPIKey, bool& missing,
              ManagedKeys* managed = nullptr,
              std::shared_ptr<const keys::KeyRecord>* found = nullptr) const;

  // Whether the guard holds no key, and so lets every request in.
  bool Empty() const { return apiKeys_.empty(); }

 private:
  bool carriesConfiguredKey(std::string_view authorization, std::string_view xAPIKey) const;
  // Whether the request must wait for the managed keys to be known before its key is checked.
  bool mustWaitForKeys(const server::Request& r, ManagedKeys* managed) const;
  // The check once the keys are known: true when it may go on, else the 401 is answered.
  bool check(server::Request& r, server::Response& w, ManagedKeys* managed) const;

  StringSet apiKeys_;
};

inline APIKeyMiddleware NewAPIKeyMiddleware(const std::vector<std::string>& keys) {
  return APIKeyMiddleware(keys);
}

}  // namespace zg::guards
