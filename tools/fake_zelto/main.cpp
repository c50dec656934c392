// fake-zelto: runs the fake Zelto service until SIGINT or SIGTERM.
// Usage: fake-zelto [--host H] [--port N] [--threads N] [--require-issued-tokens]
//                   [--reject-rotated-tokens] [--tls-cert FILE --tls-key FILE]
// The first line on stdout is "listening <host>:<port>", so scripts can read the chosen port.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_zelto/fake_zelto.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: fake-zelto [--host H] [--port N] [--threads N] [--require-issued-tokens]\n"
               "                  [--reject-rotated-tokens] [--tls-cert FILE --tls-key FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zg::fake::FakeZeltoOptions options;
  options.recordRequests = false;
  bool requireIssued = false;
  bool rejectRotated = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--port") {
      const char* v = next();
      if (v == nullptr) return Usage();
      options.port = static_cast<std::uint16_t>(std::strtoul(v, nullptr, 10));
    } else if (arg == "--threads") {
      const char* v = next();
      if (v == nullptr) return Usage();
      options.threads = std::atoi(v);
    } else if (arg == "--host") {
      const char* v = next();
      if (v == nullptr) return Usage();
      options.host = v;
    } else if (arg == "--tls-cert") {
      const char* v = next();
      if (v == nullptr) return Usage();
      options.certFile = v;
    } else if (arg == "--tls-key") {
      const char* v = next();
      if (v == nullptr) return Usage();
      options.keyFile = v;
    } else if (arg == "--require-issued-tokens") {
      requireIssued = true;
    } else if (arg == "--reject-rotated-tokens") {
      rejectRotated = true;
    } else {
      return Usage();
    }
  }
  if (options.certFile.empty() != options.keyFile.empty()) return Usage();

  // Blocked before the server threads start so that they inherit the mask and only sigwait sees
  // the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto fake = zg::fake::FakeZelto::Start(options);
  if (!fake) {
    std::fprintf(stderr, "fake-zelto: %s\n", fake.error().text.c_str());
    return 1;
  }
  (*fake)->RequireIssuedTokens(requireIssued);
  (*fake)->RejectRotatedTokens(rejectRotated);
  std::printf("listening %s:%u\n", options.host.c_str(), static_cast<unsigned>((*fake)->Port()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  // For benchmarks that count how often a client connects.
  std::printf("connections %llu requests %llu\n",
              static_cast<unsigned long long>((*fake)->ConnectionsAccepted()),
              static_cast<unsigned long long>((*fake)->UpstreamRequests()));
  std::fflush(stdout);
  (*fake)->Stop();
  return 0;
}
