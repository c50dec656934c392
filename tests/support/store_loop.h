// Test support: one event loop on a thread of its own for every case of a test executable, and
// one redis-server with a client on that loop (and a second, TLS only, for the cases run over
// TLS), emptied each time a case asks for it. Used by the contract tables that run against both
// stores. Header-only: only the tests that use it link the Redis client.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/result.h"
#include "redis/client.h"
#include "support/redis_client.h"
#include "support/redis_server.h"
#include "support/scripted_server.h"

namespace zg::testing {

class StoreLoop : public ::testing::Environment {
 public:
  static StoreLoop& Get() { return *instance; }
  boost::asio::any_io_executor Executor() { return ioc_.get_executor(); }

  // Runs `work` on the loop and waits for its result.
  template <class T>
  T Run(boost::asio::awaitable<T> work) {
    return std::move(
        *boost::asio::co_spawn(ioc_, wrapped<T>(std::move(work)), boost::asio::use_future).get());
  }
  // Runs `f` on the loop and waits for it.
  void Do(std::function<void()> f) {
    boost::asio::post(ioc_, boost::asio::use_future(std::move(f))).get();
  }

  // The client of a running redis-server whose data is gone, or null with the reason. With `tls`
  // a server of its own that speaks TLS only, its certificate from a test CA the client trusts.
  std::shared_ptr<redis::Client> Redis(std::string& why, bool tls = false) {
    Shared& shared = tls ? tls_ : plain_;
    if (!shared.client) {
      std::optional<RedisTls> serverTls;
      redis::Options options;
      if (tls) {
        if (!certs_) certs_ = std::make_unique<TestCertificates>();
        serverTls = RedisTls{certs_->localhost.certFile, certs_->localhost.keyFile, certs_->caFile};
        options.tls.caFile = certs_->caFile;
      }
      auto server = RedisServer::Started({}, std::move(serverTls));
      if (!server) {
        why = server.error().text;
        return nullptr;
      }
      shared.server = std::move(*server);
      auto client = ConnectTo(*shared.server, Executor(), std::move(options));
      if (!client) {
        why = client.error().text;
        return nullptr;
      }
      shared.client = std::move(*client);
    }
    Result<redis::Reply> flushed = Run(shared.client->Command({"FLUSHALL"}));
    if (!flushed) {
      why = flushed.error().text;
      return nullptr;
    }
    return shared.client;
  }
  // Another client of the same (plain) server, as another replica has.
  Result<std::shared_ptr<redis::Client>> Connect() { return ConnectTo(*plain_.server, Executor()); }

  void SetUp() override {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    for (Shared* shared : {&plain_, &tls_}) {
      if (shared->client) shared->client->Stop();
    }
    work_.reset();
    thread_.join();
    plain_ = {};
    tls_ = {};
    certs_.reset();
  }

 private:
  template <class T>
  static boost::asio::awaitable<std::optional<T>> wrapped(boost::asio::awaitable<T> work) {
    co_return co_await std::move(work);
  }
  static StoreLoop* const instance;

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  std::thread thread_;
  struct Shared {
    std::unique_ptr<RedisServer> server;
    std::shared_ptr<redis::Client> client;
  };
  Shared plain_, tls_;
  std::unique_ptr<TestCertificates> certs_;
};

// One for the executable, whichever tests include this; owned by gtest.
inline StoreLoop* const StoreLoop::instance =
    static_cast<StoreLoop*>(::testing::AddGlobalTestEnvironment(new StoreLoop));

}  // namespace zg::testing
