// Test support: a client of a test's redis-server, connected, on the test's own event loop.
// Header-only: only the tests that use it link the client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "common/result.h"
#include "redis/client.h"
#include "support/redis_server.h"
#include "support/wait_for.h"

namespace zg::testing {

// A client of `server` on `executor`, once its connection is up (it connects in the background);
// the error when it is not within 30 s. Call from a thread other than the executor's. A TLS
// server's client needs the files it trusts the server with in `options`.
inline Result<std::shared_ptr<redis::Client>> ConnectTo(const RedisServer& server,
                                                        boost::asio::any_io_executor executor,
                                                        redis::Options options = {}) {
  Result<redis::Endpoint> endpoint = redis::ParseURL(server.URL());
  if (!endpoint) return endpoint.error();
  std::shared_ptr<redis::Client> client =
      redis::Client::New(*endpoint, {std::move(executor)}, std::move(options));
  if (!WaitFor([&] { return client->Connected(); })) {
    client->Stop();
    return Error("redis client: not connected to " + server.URL() + " within 30 s");
  }
  return client;
}

}  // namespace zg::testing
