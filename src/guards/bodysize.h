// Request-body size guard. Read-only after construction; safe from any thread.
#pragma once

#include <cstdint>

#include "server/http.h"

namespace zg::guards {

class BodySizeLimiter {
 public:
  explicit BodySizeLimiter(int64_t maxBytes) : maxBytes_(maxBytes) {}

  // Refuses a declared length above the limit with 413 before the handler runs, and caps what
  // the handler can read of any other body.
  server::Handler Handle(server::Handler next) const;

  // The check Handle makes, for one request: true when it may go on (its body capped); false when
  // the 413 is answered.
  bool Admit(server::Request& r, server::Response& w) const;

 private:
  int64_t maxBytes_;
};

inline BodySizeLimiter NewBodySizeLimiter(int64_t maxBytes) {
  return BodySizeLimiter(maxBytes);
}

}  // namespace zg::guards
