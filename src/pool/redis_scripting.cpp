#include "pool/redis_scripting.h"

#include <charconv>

#include "pool/redis_scripts.h"

namespace zg::pool {
using redis::Reply;
using redis::Script;

namespace redisdetail {

Script PoolScript(std::string_view body) {
  return Script(std::string(lua::kPrelude).append(body));
}

Script PoolScript(std::string_view part, std::string_view body) {
  return Script(std::string(lua::kPrelude).append(part).append(body));
}

std::string NowArg(const Clock* clock) {
  if (clock == nullptr) return {};
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().wall.time_since_epoch())
          .count());
}

Error StoreError(const Error& cause) {
  return cause.As(ErrorKind::kStoreUnavailable).Wrap("store");
}

Error Malformed(std::string_view what) {
  return Error("store: redis: unexpected reply to " + std::string(what), ErrorKind::kStoreFailed);
}

std::int64_t ToInt(const Reply& r) {
  if (r.type == Reply::Type::kInteger) return r.integer;
  std::int64_t v = 0;
  std::from_chars(r.str.data(), r.str.data() + r.str.size(), v);
  return v;
}

std::string MsString(std::chrono::milliseconds ms) {
  return std::to_string(ms.count());
}

bool IsArrayOf(const Result<Reply>& r, std::size_t atLeast) {
  return r && r->type == Reply::Type::kArray && r->elements.size() >= atLeast;
}

}  // namespace redisdetail

}  // namespace zg::pool
