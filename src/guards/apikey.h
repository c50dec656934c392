// API-key guard. Read-only after construction; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "common/string_hash.h"
#include "server/http.h"

namespace zg::guards {

class APIKeyMiddleware {
 public:
  explicit APIKeyMiddleware(const std::vector<std::string>& keys);

  // Passes a request with an accepted key to `next`; answers 401 otherwise.
  server::Handler Handle(server::Handler next) const;

  // Whether a request carrying these header values may pass; sets `missing` when it carried none.
  bool Allows(std::string_view authorization, std::string_view xAPIKey, bool& missing) const;

  // Whether the guard holds no key, and so lets every request in.
  bool Empty() const { return apiKeys_.empty(); }

 private:
  StringSet apiKeys_;
};

inline APIKeyMiddleware NewAPIKeyMiddleware(const std::vector<std::string>& keys) {
  return APIKeyMiddleware(keys);
}

}  // namespace zg::guards
