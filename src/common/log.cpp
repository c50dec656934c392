#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace zg {

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n).append(message).push_back('\n');
  WriteStderr(line);
}

void WriteStderr(std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(STDERR_FILENO, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

}  // namespace zg
