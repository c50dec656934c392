// Test support: a real redis-server as a child process on a free loopback port, with a directory of
// its own where it keeps its data (append-only, every write synced) between a Stop and a Start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace zg::testing {

class RedisServer {
 public:
  // Where redis-server is, or empty when it is not installed (tests then skip).
  static std::string Binary();

  // `extraArgs` go to redis-server as they are, e.g. {"--requirepass", "secret"}. Nothing runs
  // until Start.
  explicit RedisServer(std::vector<std::string> extraArgs = {});
  ~RedisServer();  // kills the server and removes its directory
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server (again: same port, same directory, same data) and waits until it answers.
  Result<void> Start();
  void Stop();    // SIGTERM and wait: the data stays on disk
  void Kill();    // SIGKILL and wait
  void Pause();   // SIGSTOP: connections stay open, nothing answers
  void Resume();  // SIGCONT

  uint16_t Port() const { return port_; }
  std::string URL() const;  // redis://127.0.0.1:<port>
  const std::string& Dir() const { return dir_; }

 private:
  void Signal(int sig);
  void Reap();

  std::vector<std::string> extraArgs_;
  uint16_t port_ = 0;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace zg::testing
