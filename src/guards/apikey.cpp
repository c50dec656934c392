#include "guards/apikey.h"

namespace zg::guards {

APIKeyMiddleware::APIKeyMiddleware(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    // A stored empty string would match an Authorization value of just "Bearer ".
    if (!k.empty()) apiKeys_.insert(k);
  }
}

std::string_view PresentedKey(std::string_view authorization, std::string_view xAPIKey) {
  if (authorization.empty()) return xAPIKey;
  if (authorization.starts_with("Bearer ")) authorization.remove_prefix(7);
  if (authorization.starts_with("bearer ")) authorization.remove_prefix(7);
  return authorization;
}

bool APIKeyMiddleware::carriesConfiguredKey(std::string_view authorization,
                                            std::string_view xAPIKey) const {
  return !apiKeys_.empty() && apiKeys_.contains(PresentedKey(authorization, xAPIKey));
}

bool APIKeyMiddleware::Allows(std::string_view authorization, std::string_view xAPIKey,
                              bool& missing, ManagedKeys* managed,
                              std::shared_ptr<const keys::KeyRecord>* found) const {
  missing = false;
  const bool managedOn = managed != nullptr && managed->Active();
  if (apiKeys_.empty() && !managedOn) return true;
  if (authorization.empty() && xAPIKey.empty()) {
    missing = true;
    return false;
  }
  const std::string_view presented = PresentedKey(authorization, xAPIKey);
  if (apiKeys_.contains(presented)) return true;
  if (!managedOn) return false;
  std::shared_ptr<const keys::KeyRecord> key = managed->Find(presented);
  if (!key) return false;
  if (found) *found = std::move(key);
  return true;
}

bool APIKeyMiddleware::mustWaitForKeys(const server::Request& r, ManagedKeys* managed) const {
  return managed && !managed->Ready() &&
         !carriesConfiguredKey(r.Header("Authorization"), r.Header("x-api-key"));
}

bool APIKeyMiddleware::check(server::Request& r, server::Response& w, ManagedKeys* managed) const {
  bool missing = false;
  std::shared_ptr<const keys::KeyRecord> found;
  if (Allows(r.Header("Authorization"), r.Header("x-api-key"), missing, managed, &found)) {
    // Handed on, so that the handler does not look the key up (and hash its secret) again.
    r.SetManagedKey(std::move(found));
    return true;
  }
  server::WritePlainError(
      w, 401,
      missing ? R"({"error":{"message":"Missing API key","type":"authentication_error"}})"
              : R"({"error":{"message":"Invalid API key","type":"authentication_error"}})");
  return false;
}

std::optional<bool> APIKeyMiddleware::AdmitNow(server::Request& r, server::Response& w,
                                               ManagedKeys* managed) const {
  if (mustWaitForKeys(r, managed)) return std::nullopt;
  return check(r, w, managed);
}

boost::asio::awaitable<bool> APIKeyMiddleware::Admit(server::Request& r, server::Response& w,
                                                     ManagedKeys* managed) const {
  if (mustWaitForKeys(r, managed)) {
    // Not inside the condition: gcc 12 mishandles a co_await within `&&`.
    const bool ready = co_await managed->BecomeReady();
    if (!ready) {
      w.SetHeader(boost::beast::http::field::retry_after, "1");
      server::WritePlainError(
          w, 503,
          R"({"error":{"message":"key store unavailable, please retry","type":"api_error"}})");
      co_return false;
    }
  }
  co_return check(r, w, managed);
}

server::Handler APIKeyMiddleware::Handle(server::Handler next,
                                         std::shared_ptr<ManagedKeys> managed) const {
  return [this, next = std::move(next), managed = std::move(managed)](
             server::Request& r, server::Response& w) -> boost::asio::awaitable<void> {
    if (co_await Admit(r, w, managed.get())) co_await next(r, w);
  };
}

}  // namespace zg::guards
