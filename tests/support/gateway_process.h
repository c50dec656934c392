// Test support: the real gateway binary as a child process on a loopback port, with a
// configuration of the test's own, for what only a process shows (its memory, its descriptors).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zg::testing {

class GatewayProcess {
 public:
  // Writes `yaml` to a temporary file, starts the binary with it with PORT=0, learns the port it
  // bound from its start log and waits until /health answers. The process runs in `workDir`, or
  // when that is empty in a fresh temporary directory of its own, so that relative paths (the
  // default pool.dir among them) never land in the source or build tree. With `stderrPath`, the
  // process log goes to that file (created or emptied) and stays there; without, to a file of its
  // own that is copied to the test's standard error when the process is dropped. `env` holds
  // further variables ("NAME=value") for the process; the secret-key variables it does not name
  // are never passed on from the test's environment.
  static Result<std::unique_ptr<GatewayProcess>> Start(const std::string& yaml,
                                                       const std::string& workDir = {},
                                                       const std::string& stderrPath = {},
                                                       const std::vector<std::string>& env = {});
  ~GatewayProcess();  // kills the process and removes the file and a directory it made

  // How a run that was expected to end ended.
  struct Exit {
    int status = -1;  // the exit status; -1 when it was killed or ended by a signal
    std::string log;  // everything it wrote to standard error
  };
  // Runs the binary with CONFIG_PATH=`configPath`, PORT=0 and `env` (as for Start), in a fresh
  // temporary directory, until it ends; killed after `seconds`.
  static Result<Exit> RunToExit(const std::string& configPath, double seconds = 30,
                                const std::vector<std::string>& env = {});

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const std::string& WorkDir() const { return workDir_; }
  // The configuration file it was started with (CONFIG_PATH): a test rewrites it to reload.
  const std::string& ConfigPath() const { return configPath_; }

  // Resident memory now and its peak since start or ResetPeak, in KiB (VmRSS, VmHWM).
  long RSSKiB() const;
  long PeakRSSKiB() const;
  void ResetPeak() const;
  // Open descriptors of the process.
  long OpenFiles() const;

  // The process log so far, and a wait of up to `seconds` until it holds `text`.
  std::string Log() const;
  bool WaitForLog(std::string_view text, double seconds = 30) const;

  void Signal(int sig) const;
  // Waits up to `seconds` for the process to end; its exit status, or -1 when it did not end
  // (or ended by a signal).
  int WaitExit(double seconds);

 private:
  GatewayProcess() = default;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string configPath_;
  std::string logPath_;
  bool ownLog_ = false;
  std::string workDir_;
  bool ownWorkDir_ = false;
};

}  // namespace zg::testing
