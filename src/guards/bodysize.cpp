#include "guards/bodysize.h"

#include <string>

namespace zg::guards {

bool BodySizeLimiter::Admit(server::Request& r, server::Response& w) const {
  if (maxBytes_ <= 0) return true;
  if (auto declared = r.ContentLength(); declared && *declared > static_cast<uint64_t>(maxBytes_)) {
    server::WritePlainError(w, 413,
                            R"j({"error":{"message":"Request body too large (max )j" +
                                std::to_string(maxBytes_) +
                                R"j( bytes)","type":"invalid_request_error"}})j");
    return false;
  }
  r.LimitBody(maxBytes_);
  return true;
}

server::Handler BodySizeLimiter::Handle(server::Handler next) const {
  return [this, next = std::move(next)](server::Request& r,
                                        server::Response& w) -> boost::asio::awaitable<void> {
    if (Admit(r, w)) co_await next(r, w);
  };
}

}  // namespace zg::guards
