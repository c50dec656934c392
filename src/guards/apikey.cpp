/*
 * Admits a request whose key is in a set fixed at construction. Handle passes both headers to
 * Allows, then either runs the next handler or answers 401, with `missing` choosing the wording.
 */
#include "guards/apikey.h"

namespace zg::guards {

APIKeyMiddleware::APIKeyMiddleware(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    // A stored empty string would match an Authorization value of just "Bearer ".
    if (!k.empty()) apiKeys_.insert(k);
  }
}

bool APIKeyMiddleware::Allows(std::string_view authorization, std::string_view xAPIKey,
                              bool& missing) const {
  missing = false;
  if (apiKeys_.empty()) return true;
  // A non-empty Authorization decides alone: x-api-key is not consulted even when this key is
  // refused.
  if (!authorization.empty()) {
    if (authorization.starts_with("Bearer ")) authorization.remove_prefix(7);
    if (authorization.starts_with("bearer ")) authorization.remove_prefix(7);
    return apiKeys_.contains(authorization);
  }
  if (xAPIKey.empty()) {
    missing = true;
    return false;
  }
  return apiKeys_.contains(xAPIKey);
}

server::Handler APIKeyMiddleware::Handle(server::Handler next) const {
  // The handler keeps a pointer to this guard, which must outlive it.
  return [this, next = std::move(next)](server::Request& r,
                                        server::Response& w) -> boost::asio::awaitable<void> {
    bool missing = false;
    if (Allows(r.Header("Authorization"), r.Header("x-api-key"), missing)) {
      co_await next(r, w);
      co_return;
    }
    server::WritePlainError(
        w, 401,
        missing ? R"({"error":{"message":"Missing API key","type":"authentication_error"}})"
                : R"({"error":{"message":"Invalid API key","type":"authentication_error"}})");
  };
}

}  // namespace zg::guards
