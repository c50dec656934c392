// Test support: a real redis-server as a child process on a loopback port, plain or TLS only, with
// a directory of its own where it keeps its data (append-only, every write synced) between a Stop
// and a Start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "support/required.h"

namespace zg::testing {

// A server that speaks TLS only on its port (--port 0 --tls-port): its certificate and key, the CA
// a client's certificate must chain to, and whether it asks for one ("no", "yes" or "optional").
struct RedisTls {
  std::string certFile;
  std::string keyFile;
  std::string caFile;
  std::string authClients = "no";
};

class RedisServer {
 public:
  // Where redis-server is, or empty when it is not installed (tests then skip, or fail under
  // CI=true: ZG_NEED_REDIS).
  static std::string Binary();

  // `extraArgs` go to redis-server as they are, e.g. {"--requirepass", "secret"}. Nothing runs
  // until Start.
  explicit RedisServer(std::vector<std::string> extraArgs = {},
                       std::optional<RedisTls> tls = std::nullopt);
  // One made and started, as most tests want it.
  static Result<std::unique_ptr<RedisServer>> Started(std::vector<std::string> extraArgs = {},
                                                      std::optional<RedisTls> tls = std::nullopt);
  ~RedisServer();  // kills the server and removes its directory
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server (again: same port, same directory, same data) and waits until it answers.
  // redis-server binds the port itself (it has no way to report one the kernel picked): the
  // first start draws one outside the kernel's ephemeral range and draws again while the server
  // reports it taken.
  Result<void> Start();
  void Stop();    // SIGTERM and wait: the data stays on disk
  void Kill();    // SIGKILL and wait
  void Pause();   // SIGSTOP: connections stay open, nothing answers
  void Resume();  // SIGCONT

  uint16_t Port() const { return port_; }  // 0 before the first Start
  std::string URL() const;                 // redis://127.0.0.1:<port>, rediss:// with TLS
  bool Tls() const { return tls_.has_value(); }
  const std::string& Dir() const { return dir_; }

 private:
  // One start on port_: true once it answers, false when the port was taken.
  Result<bool> spawn(const std::string& binary);
  void Signal(int sig);
  void Reap();

  std::vector<std::string> extraArgs_;
  std::optional<RedisTls> tls_;
  uint16_t port_ = 0;
  std::string dir_;
  pid_t pid_ = -1;
};

// A fixture whose every test has a redis-server of its own (redis_), started by SetUp; a fixture
// that derives from it calls this SetUp first and stops when the test was skipped or failed.
class RedisServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  bool Ready() const { return !IsSkipped() && !HasFatalFailure(); }

  std::unique_ptr<RedisServer> redis_;
};

}  // namespace zg::testing

// In a test or its SetUp: skips it when redis-server is not installed, fails it under CI=true.
#define ZG_NEED_REDIS()                                                                \
  do {                                                                                 \
    if (::zg::testing::RedisServer::Binary().empty())                                  \
      ZG_SKIP_WITHOUT("redis-server is not installed (apt-get install redis-server)"); \
  } while (0)
