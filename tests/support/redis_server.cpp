/*
 * Finds a redis-server binary, spawns it on a port chosen at construction and polls it with PING
 * until it answers. The methods share pid_: it is positive while there is a child to signal and
 * reap, and -1 otherwise, which turns Stop, Kill, Pause and Resume into no-ops. Port and directory
 * stay fixed for the object's life, so a Start after a Stop or Kill finds the data of the run
 * before.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/free_port.h"

// POSIX leaves this declaration to the program; the child gets the test's environment through it.
extern char** environ;

namespace zg::testing {
namespace {

// Whether something answers a PING on the port: +PONG, or an error such as NOAUTH (a server with
// a password) that only a running server gives. LOADING means not yet.
bool Answers(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // One second at most for the reply, so that a server that accepts but stays silent cannot block
  // the polling in Start.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
    char buf[64];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    const std::string reply(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    // "-NOAUTH ..." counts as running and "-LOADING ..." does not; an empty reply, after a timeout
    // or a close, matches neither.
    ok = reply.starts_with("+PONG") || (reply.starts_with("-") && !reply.starts_with("-LOADING"));
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string RedisServer::Binary() {
  if (::access("/usr/bin/redis-server", X_OK) == 0) return "/usr/bin/redis-server";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/redis-server";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

RedisServer::RedisServer(std::vector<std::string> extraArgs)
    : extraArgs_(std::move(extraArgs)), port_(FreePort()) {
  // Process id and port in the name keep test processes that run side by side out of each other's
  // directories.
  dir_ = (std::filesystem::temp_directory_path() /
          ("zg-redis-" + std::to_string(::getpid()) + "-" + std::to_string(port_)))
             .string();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  std::filesystem::create_directories(dir_, ec);
}

RedisServer::~RedisServer() {
  Kill();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string RedisServer::URL() const {
  return "redis://127.0.0.1:" + std::to_string(port_);
}

Result<void> RedisServer::Start() {
  if (pid_ > 0) return Error("redis-server: already running");
  const std::string binary = Binary();
  if (binary.empty()) return Error("redis-server: not installed");
  // With the append-only file synced on every write, an acknowledged write survives Kill as well
  // as Stop.
  std::vector<std::string> args = {binary,
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--dir",
                                   dir_,
                                   "--logfile",
                                   dir_ + "/redis.log",
                                   "--daemonize",
                                   "no",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "yes",
                                   "--appendfsync",
                                   "always",
                                   "--protected-mode",
                                   "no"};
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  // argv points into the strings of args, so args must not change until the spawn has returned.
  // The null entry marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    // After a failed spawn the value of pid_ is unspecified; -1 keeps later signals from reaching
    // some other process.
    pid_ = -1;
    return Error("redis-server: cannot spawn " + binary);
  }
  // 400 rounds of 25 ms make about 10 seconds of sleep, plus the time the PINGs themselves take.
  for (int i = 0; i < 400; ++i) {
    if (Answers(port_)) return {};
    int status = 0;
    // This call has already reaped the child, so its id may be reused and must be forgotten at
    // once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error("redis-server: the process ended (see " + dir_ + "/redis.log)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // A Start that gives up leaves no child behind and can be tried again.
  Kill();
  return Error("redis-server: no answer to PING");
}

void RedisServer::Signal(int sig) {
  // The guard matters: kill with -1 would signal every process the test is allowed to signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

void RedisServer::Reap() {
  // Likewise, waitpid with -1 would wait for any child of the test.
  if (pid_ <= 0) return;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void RedisServer::Stop() {
  Signal(SIGCONT);  // a paused server cannot act on SIGTERM
  Signal(SIGTERM);
  Reap();
}

void RedisServer::Kill() {
  // SIGKILL also ends a paused process, so no SIGCONT is needed here.
  Signal(SIGKILL);
  Reap();
}

void RedisServer::Pause() {
  Signal(SIGSTOP);
}

void RedisServer::Resume() {
  Signal(SIGCONT);
}

}  // namespace zg::testing
