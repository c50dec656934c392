/*
 * Enforces the limit in two steps, by the declared length before the next handler runs and by a
 * cap on reading; a limit of 0 or less turns both off.
 */
#include "guards/bodysize.h"

#include <string>

namespace zg::guards {

server::Handler BodySizeLimiter::Handle(server::Handler next) const {
  std::string tooLarge = R"j({"error":{"message":"Request body too large (max )j" +
                         std::to_string(maxBytes_) +
                         R"j( bytes)","type":"invalid_request_error"}})j";
  return [this, next = std::move(next), tooLarge = std::move(tooLarge)](
             server::Request& r, server::Response& w) -> boost::asio::awaitable<void> {
    if (maxBytes_ > 0) {
      // A length equal to the limit passes.
      if (auto declared = r.ContentLength();
          declared && *declared > static_cast<uint64_t>(maxBytes_)) {
        server::WritePlainError(w, 413, tooLarge);
        co_return;
      }
      r.LimitBody(maxBytes_);
    }
    co_await next(r, w);
  };
}

}  // namespace zg::guards
