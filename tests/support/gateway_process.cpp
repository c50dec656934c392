/*
 * Runs the gateway binary as a child process with its own port and working directory, and observes
 * it from outside through HTTP, signals, waitpid and /proc. Start returns once /health answers and
 * leaves the child running for the object's lifetime, while RunToExit waits for the child to end
 * and hands back its exit status and log. The pid_ member ties the methods together: it is
 * positive while there is a child to signal or reap, and goes back to -1 once the child has been
 * reaped.
 */
#include "support/gateway_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/loopback.h"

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

// The test's environment without the variables a test sets for the gateway, then those.
std::vector<std::string> gatewayEnv(const std::string& configPath, uint16_t port) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // The key variables are dropped and not set again, so keys in the developer's shell cannot
    // change a test. The other two are dropped to avoid duplicate entries.
    if (v.starts_with("CONFIG_PATH=") || v.starts_with("PORT=") || v.starts_with("API_KEYS=") ||
        v.starts_with("ADMIN_KEYS="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("CONFIG_PATH=" + configPath);
  env.push_back("PORT=" + std::to_string(port));
  return env;
}

// Starts the gateway binary in `workDir` with `gatewayEnv`, its standard error into `stderrPath`
// when one is given; -1 when it cannot be started.
pid_t spawnGateway(const std::string& configPath, uint16_t port, const std::string& workDir,
                   const std::string& stderrPath) {
  std::vector<std::string> env = gatewayEnv(configPath, port);
  // These pointers refer into the strings of env, so env must stay alive and unchanged until the
  // spawn.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = ZG_GATEWAY_BINARY;
  char* argv[] = {binary.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The directory changes in the child only; the test process keeps its own.
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  if (!stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

}  // namespace

Result<GatewayProcess::Exit> GatewayProcess::RunToExit(const std::string& configPath,
                                                       double seconds) {
  Exit out;
  out.port = FreePort();
  // The pid and port keep the paths of concurrently running test processes apart.
  const std::string stem = "zg-run-" + std::to_string(::getpid()) + "-" + std::to_string(out.port);
  const auto dir = std::filesystem::temp_directory_path() / (stem + ".d");
  const auto logPath = std::filesystem::temp_directory_path() / (stem + ".log");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!std::filesystem::create_directory(dir, ec)) return Error("run gateway: cannot make dir");
  const pid_t pid = spawnGateway(configPath, out.port, dir.string(), logPath.string());
  if (pid < 0) return Error(std::string("run gateway: cannot spawn ") + ZG_GATEWAY_BINARY);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs, so the loop polls every 20 ms until exit
  // or the deadline.
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child that calls exit(2) gives 2; one ended by a signal, including the SIGKILL on timeout,
  // gives -1.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(logPath);
  std::ostringstream text;
  text << in.rdbuf();
  out.log = text.str();
  std::filesystem::remove(logPath, ec);
  std::filesystem::remove_all(dir, ec);
  return out;
}

Result<std::unique_ptr<GatewayProcess>> GatewayProcess::Start(const std::string& yaml,
                                                              const std::string& workDir,
                                                              const std::string& stderrPath) {
  std::unique_ptr<GatewayProcess> p(new GatewayProcess());
  p->port_ = FreePort();
  const std::string stem = "zg-test-" + std::to_string(::getpid()) + "-" + std::to_string(p->port_);
  p->configPath_ = (std::filesystem::temp_directory_path() / (stem + ".yaml")).string();
  // The temporary stream closes at the end of this statement, so the YAML is written out before
  // the child starts.
  std::ofstream(p->configPath_) << yaml;
  p->workDir_ = workDir;
  if (p->workDir_.empty()) {
    p->workDir_ = (std::filesystem::temp_directory_path() / (stem + ".d")).string();
    std::error_code ec;
    std::filesystem::remove_all(p->workDir_, ec);
    if (!std::filesystem::create_directory(p->workDir_, ec)) {
      return Error("start gateway: cannot make " + p->workDir_);
    }
    // Set only after the directory was created here, so the destructor never deletes one the
    // caller passed in.
    p->ownWorkDir_ = true;
  }

  p->pid_ = spawnGateway(p->configPath_, p->port_, p->workDir_, stderrPath);
  if (p->pid_ < 0) return Error(std::string("start gateway: cannot spawn ") + ZG_GATEWAY_BINARY);
  // Up to 200 tries with 50 ms pauses allow about 10 seconds, plus the time the requests take. A
  // refused connection is expected while the child starts, so exceptions just lead to the next
  // try.
  for (int i = 0; i < 200; ++i) {
    try {
      RawClient c(p->port_);
      if (c.RoundTrip(RequestText("GET", "/health")).status == 200) return p;
    } catch (const std::exception&) {
    }
    int status = 0;
    if (::waitpid(p->pid_, &status, WNOHANG) == p->pid_) {
      // The child is reaped, and its pid may be reused, so the destructor must not signal it.
      p->pid_ = -1;
      return Error("start gateway: the process ended");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error("start gateway: /health did not answer");
}

GatewayProcess::~GatewayProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Reaping after the kill leaves no zombie and ensures the child has ended before its files are
    // removed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove(configPath_, ec);
  if (ownWorkDir_) std::filesystem::remove_all(workDir_, ec);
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

// After a timeout pid_ is kept, so the caller can wait again or let the destructor kill the child.
// The result -1 also covers death by a signal and a child already reaped.
int GatewayProcess::WaitExit(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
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
