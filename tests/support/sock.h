// Test support: a blocking POSIX client socket, for what a well-behaved client library never
// does: a tiny receive buffer, a head sent byte by byte, a body left half-sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zg::testing {

class Sock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Sock(uint16_t port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Sock() { ::close(fd_); }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  bool Connected() const { return connected_; }

  // False once the peer is gone.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads for up to `wait`, appending to `got`; true once the peer closed (end or reset).
  bool Closed(Clock::duration wait, std::string& got) {
    auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got.append(buf, static_cast<size_t>(n));
    }
    return false;
  }

  // Reads until `needle` arrives, the peer closes or `wait` passes.
  std::string ReadUntil(std::string_view needle, Clock::duration wait) {
    std::string got;
    auto until = Clock::now() + wait;
    while (Clock::now() < until && got.find(needle) == std::string::npos) {
      if (Closed(std::chrono::milliseconds(50), got)) break;
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace zg::testing
