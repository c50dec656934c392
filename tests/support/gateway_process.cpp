#include "support/gateway_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "support/loopback.h"
#include "support/wait_for.h"

extern char** environ;

namespace zg::testing {
namespace {

// For a line such as "VmRSS:   5120 kB", strtol skips the blanks and stops at the unit, giving
// 5120. The result is -1 when the process or the field does not exist.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0)
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

// The test's environment without the variables a test sets for the gateway, then those and
// `extra`. PORT=0: the gateway binds a port the kernel picks and names it in its log, so no port
// is ever handed from one process to another (where a third could take it in between). The
// secret keys of whoever runs the tests never reach it.
std::vector<std::string> gatewayEnv(const std::string& configPath,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> dropped{"CONFIG_PATH=", "PORT=",          "API_KEYS=",
                                   "ADMIN_KEYS=",  "ZG_SECRET_KEY=", "ZG_SECRET_KEY_PREVIOUS="};
  for (const std::string& e : extra) dropped.push_back(e.substr(0, e.find('=') + 1));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (std::any_of(dropped.begin(), dropped.end(),
                    [&](const std::string& name) { return v.starts_with(name); }))
      continue;
    env.emplace_back(v);
  }
  env.push_back("CONFIG_PATH=" + configPath);
  env.push_back("PORT=0");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts the gateway binary in `workDir` with `gatewayEnv`, its standard error into `stderrPath`;
// -1 when it cannot be started.
pid_t spawnGateway(const std::string& configPath, const std::string& workDir,
                   const std::string& stderrPath, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env = gatewayEnv(configPath, extraEnv);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = ZG_GATEWAY_BINARY;
  char* argv[] = {binary.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Waits up to `seconds` for the child to end, woken by its end rather than by polling; its wait
// status, or nothing when it still runs.
std::optional<int> waitChild(pid_t pid, double seconds) {
  // (The syscall itself: glibc 2.36 declares pidfd_open without C linkage for C++.)
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (n >= 0 || errno != EINTR) break;
    }
    ::close(fd);
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return status;
  return std::nullopt;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A name no other test process or earlier start uses.
std::string uniqueStem(const char* kind) {
  static std::atomic<int> next{0};
  return std::string(kind) + "-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

}  // namespace

Result<GatewayProcess::Exit> GatewayProcess::RunToExit(const std::string& configPath,
                                                       double seconds,
                                                       const std::vector<std::string>& env) {
  Exit out;
  const std::string stem = uniqueStem("zg-run");
  const auto dir = std::filesystem::temp_directory_path() / (stem + ".d");
  const auto logPath = std::filesystem::temp_directory_path() / (stem + ".log");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!std::filesystem::create_directory(dir, ec)) return Error("run gateway: cannot make dir");
  const pid_t pid = spawnGateway(configPath, dir.string(), logPath.string(), env);
  if (pid < 0) return Error(std::string("run gateway: cannot spawn ") + ZG_GATEWAY_BINARY);
  std::optional<int> status = waitChild(pid, seconds);
  if (!status) {
    ::kill(pid, SIGKILL);
    int killed = 0;
    ::waitpid(pid, &killed, 0);
  }
  out.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  out.log = readFile(logPath.string());
  std::filesystem::remove(logPath, ec);
  std::filesystem::remove_all(dir, ec);
  return out;
}

Result<std::unique_ptr<GatewayProcess>> GatewayProcess::Start(const std::string& yaml,
                                                              const std::string& workDir,
                                                              const std::string& stderrPath,
                                                              const std::vector<std::string>& env) {
  std::unique_ptr<GatewayProcess> p(new GatewayProcess());
  const std::string stem = uniqueStem("zg-test");
  p->configPath_ = (std::filesystem::temp_directory_path() / (stem + ".yaml")).string();
  std::ofstream(p->configPath_) << yaml;
  p->logPath_ = stderrPath;
  if (p->logPath_.empty()) {
    p->logPath_ = (std::filesystem::temp_directory_path() / (stem + ".log")).string();
    p->ownLog_ = true;
  }
  p->workDir_ = workDir;
  if (p->workDir_.empty()) {
    p->workDir_ = (std::filesystem::temp_directory_path() / (stem + ".d")).string();
    std::error_code ec;
    std::filesystem::remove_all(p->workDir_, ec);
    if (!std::filesystem::create_directory(p->workDir_, ec)) {
      return Error("start gateway: cannot make " + p->workDir_);
    }
    p->ownWorkDir_ = true;
  }

  p->pid_ = spawnGateway(p->configPath_, p->workDir_, p->logPath_, env);
  if (p->pid_ < 0) return Error(std::string("start gateway: cannot spawn ") + ZG_GATEWAY_BINARY);
  // The start log names the port once the listener is open: "Listening on 127.0.0.1:40123".
  constexpr std::string_view kListening = "Listening on ";
  bool ended = false;
  std::string log;
  const bool named = WaitFor([&] {
    log = readFile(p->logPath_);
    if (const auto at = log.find(kListening); at != std::string::npos) {
      const auto eol = log.find('\n', at);
      if (eol != std::string::npos) {
        const std::string line = log.substr(at, eol - at);
        p->port_ = static_cast<uint16_t>(std::stoul(line.substr(line.rfind(':') + 1)));
        return true;
      }
    }
    int status = 0;
    ended = ::waitpid(p->pid_, &status, WNOHANG) == p->pid_;
    return ended;
  });
  if (ended) {
    p->pid_ = -1;
    return Error("start gateway: the process ended:\n" + log);
  }
  if (!named) return Error("start gateway: no listening port in its log:\n" + log);
  // Open already; ready once its workers answer.
  const bool healthy = WaitFor([&] {
    try {
      RawClient c(p->port_);
      return c.RoundTrip(RequestText("GET", "/health")).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  });
  if (!healthy) return Error("start gateway: /health did not answer");
  return p;
}

GatewayProcess::~GatewayProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove(configPath_, ec);
  if (ownWorkDir_) std::filesystem::remove_all(workDir_, ec);
  if (ownLog_) {
    // The log goes where it went before the test took it to learn the port: the test's own.
    std::cerr << readFile(logPath_);
    std::filesystem::remove(logPath_, ec);
  }
}

std::string GatewayProcess::Log() const {
  return readFile(logPath_);
}

bool GatewayProcess::WaitForLog(std::string_view text, double seconds) const {
  return WaitFor([&] { return Log().find(text) != std::string::npos; },
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds)));
}

long GatewayProcess::RSSKiB() const {
  return statusField(pid_, "VmRSS");
}

long GatewayProcess::PeakRSSKiB() const {
  return statusField(pid_, "VmHWM");
}

void GatewayProcess::ResetPeak() const {
  // "5" resets the peak resident set size to the current one.
  std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
}

void GatewayProcess::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int GatewayProcess::WaitExit(double seconds) {
  if (pid_ <= 0) return -1;
  const std::optional<int> status = waitChild(pid_, seconds);
  if (!status) return -1;
  pid_ = -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Counts the entries of the child's fd directory. This iterator form throws when the directory
// cannot be opened, so a vanished process is not reported as zero files.
long GatewayProcess::OpenFiles() const {
  long n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace zg::testing
