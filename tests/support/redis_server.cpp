/*
 * Runs redis-server children for tests and decides when one is ready to use. A start builds the
 * command line, spawns the binary and polls it with PING while watching for the child's exit, so a
 * taken port leads to another draw and other early exits become errors. The child's pid is the
 * state the control methods share: it is positive while a child is unreaped and goes back to -1
 * once it is reaped, which turns later signals into no-ops. The directory is emptied on
 * construction and removed on destruction, and in between it carries data and log across restarts.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "support/wait_for.h"

extern char** environ;

namespace zg::testing {
namespace {

// Whether something answers a PING at the address: +PONG, or an error such as NOAUTH (a server
// with a password) that only a running server gives. LOADING means not yet.
bool Answers(const sockaddr* address, socklen_t size) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // A stopped server's kernel still accepts connections although nothing replies, so without this
  // limit recv could block and hold up the polling in spawn.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  // PING goes as a plain inline command. MSG_NOSIGNAL turns a connection the peer has already
  // dropped into a failed send instead of a SIGPIPE that would end the test process.
  if (::connect(fd, address, size) == 0 && ::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
    char buf[64];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    // End of stream (0) and an error or timeout (-1) both give an empty reply, which matches
    // neither prefix and so counts as not ready.
    const std::string reply(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    ok = reply.starts_with("+PONG") || (reply.starts_with("-") && !reply.starts_with("-LOADING"));
  }
  ::close(fd);
  return ok;
}

bool AnswersOnPort(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return Answers(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

bool AnswersOnSocket(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path is a fixed array. The path must leave room for the terminating zero, which the
  // zero-initialised struct already holds.
  if (path.size() >= sizeof a.sun_path) return false;
  std::copy(path.begin(), path.end(), a.sun_path);
  return Answers(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// Text of the file from byte `offset` on; empty when the file cannot be opened.
std::string readFrom(const std::string& path, std::uintmax_t offset) {
  std::ifstream in(path);
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A port below the range the kernel hands out for port 0 and for outgoing connections
// (ip_local_port_range), so that no other test's server or client is given it while this one
// holds it or restarts on it. Two servers that draw the same one: the second fails to bind and
// draws again.
uint16_t drawPort() {
  // Stays 32768 when the file cannot be opened, which gives draws from 10000 to 32767.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int top = std::max(low - 1, 2048);
  static std::mt19937 rng(std::random_device{}());
  // The generator is shared by the threads of the process and changes with each draw, hence the
  // lock.
  static std::mutex mu;
  std::lock_guard lock(mu);
  // The lower bound drops to `top` when that is below 10000, because the distribution requires min
  // <= max.
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(std::min(10000, top), top)(rng));
}

}  // namespace

std::string RedisServer::Binary() {
  // The fixed path wins over PATH, whose directories are then tried in order; an empty entry is
  // skipped.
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

RedisServer::RedisServer(std::vector<std::string> extraArgs, std::optional<RedisTls> tls)
    : extraArgs_(std::move(extraArgs)), tls_(std::move(tls)) {
  // The pid keeps test processes apart and the counter keeps servers within one process apart.
  // Whatever an earlier process with the same pid left under that name is removed first.
  static std::atomic<int> next{0};
  dir_ = (std::filesystem::temp_directory_path() /
          ("zg-redis-" + std::to_string(::getpid()) + "-" + std::to_string(next++)))
             .string();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  std::filesystem::create_directories(dir_, ec);
}

Result<std::unique_ptr<RedisServer>> RedisServer::Started(std::vector<std::string> extraArgs,
                                                          std::optional<RedisTls> tls) {
  auto server = std::make_unique<RedisServer>(std::move(extraArgs), std::move(tls));
  if (Result<void> started = server->Start(); !started) return started.error();
  return server;
}

void RedisServerTest::SetUp() {
  // The macro returns from SetUp when it skips or fails, so nothing below runs and redis_ stays
  // null.
  ZG_NEED_REDIS();
  auto server = RedisServer::Started();
  ASSERT_TRUE(server) << server.error().text;
  redis_ = std::move(*server);
}

RedisServer::~RedisServer() {
  // The server has to be gone before its directory is deleted, or it could still write there
  // during the removal.
  Kill();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string RedisServer::URL() const {
  return (tls_ ? "rediss://127.0.0.1:" : "redis://127.0.0.1:") + std::to_string(port_);
}

Result<void> RedisServer::Start() {
  // pid_ stays positive until the child is reaped, even if it has ended by itself, so Stop or Kill
  // must come before another Start.
  if (pid_ > 0) return Error("redis-server: already running");
  const std::string binary = Binary();
  if (binary.empty()) return Error("redis-server: not installed");
  // The first start draws the port, again while the drawn one is taken; a restart keeps it.
  const bool draw = port_ == 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (draw) port_ = drawPort();
    // Three outcomes: an error ends the start, true means the server answers, and false means the
    // port was taken, which is worth another attempt only with a fresh draw.
    Result<bool> started = spawn(binary);
    if (!started) return started.error();
    if (*started) return {};
    if (!draw) break;
  }
  return Error("redis-server: port " + std::to_string(port_) + " in use (see " + dir_ +
               "/redis.log)");
}

Result<bool> RedisServer::spawn(const std::string& binary) {
  const std::string logFile = dir_ + "/redis.log";
  std::error_code ec;
  // The log is appended to across starts. Its size before this one marks where the new lines
  // begin, so that an old bind failure is not taken for the cause of a new exit.
  const std::uintmax_t logged =
      std::filesystem::exists(logFile, ec) ? std::filesystem::file_size(logFile, ec) : 0;
  // Staying in the foreground keeps the server our direct child, so pid_ can be signalled and
  // waited for. Port 0 turns the plain listener off when TLS is used.
  std::vector<std::string> args = {binary,
                                   "--port",
                                   tls_ ? "0" : std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--dir",
                                   dir_,
                                   "--logfile",
                                   logFile,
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
  // With TLS only the readiness PING goes through a Unix socket of the server's directory.
  const std::string unixSocket = dir_ + "/redis.sock";
  if (tls_) {
    const std::vector<std::string> tlsArgs = {
        "--tls-port",         std::to_string(port_), "--tls-cert-file",    tls_->certFile,
        "--tls-key-file",     tls_->keyFile,         "--tls-ca-cert-file", tls_->caFile,
        "--tls-auth-clients", tls_->authClients,     "--unixsocket",       unixSocket};
    args.insert(args.end(), tlsArgs.begin(), tlsArgs.end());
  }
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of `args`, which must stay unchanged until posix_spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    // After a failed spawn the pid is unspecified; keeping it could aim a later signal at an
    // unrelated process.
    pid_ = -1;
    return Error("redis-server: cannot spawn " + binary);
  }
  bool ended = false;
  const bool answers = WaitFor([&] {
    int status = 0;
    // This reaps a child that has ended and stops the wait early. It comes before the PING, so a
    // child already gone does not count as ready because something else answers on the port.
    ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    return ended || (tls_ ? AnswersOnSocket(unixSocket) : AnswersOnPort(port_));
  });
  if (ended) {
    // The poll has already reaped the child, so its pid may be reused and must not be signalled or
    // waited for again.
    pid_ = -1;
    if (readFrom(logFile, logged).find("Address already in use") != std::string::npos) {
      return false;
    }
    return Error("redis-server: the process ended (see " + logFile + ")");
  }
  if (!answers) {
    // The child still runs but is no use; killing it also resets pid_, so Start can be called
    // again.
    Kill();
    return Error("redis-server: no answer to PING");
  }
  return true;
}

void RedisServer::Signal(int sig) {
  // The guard matters: kill with pid 0 reaches the test's own process group, and with -1 every
  // process it may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

void RedisServer::Reap() {
  // waitpid with -1 would wait for any child, another test server included. The wait below has no
  // time limit, so callers first send a signal that ends the process.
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
  // SIGKILL also ends a paused process, so unlike Stop this needs no SIGCONT first.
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
