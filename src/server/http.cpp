#include "server/http.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cstdint>

#include <boost/beast/http/status.hpp>

#include "common/hex.h"
#include "server/connection.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace zg::server {

// ---- Request ----

Request::Request(Connection& conn, std::string method, std::string path, std::string rawQuery,
                 boost::beast::http::fields headers, std::string_view peer, unsigned version)
    : conn_(conn),
      method_(std::move(method)),
      path_(std::move(path)),
      rawQuery_(std::move(rawQuery)),
      headers_(std::move(headers)),
      peer_(peer),
      version_(version) {}

std::string_view Request::Header(std::string_view name) const {
  auto it = headers_.find(name);
  if (it == headers_.end()) return {};
  return it->value();
}

bool Request::HasHeader(std::string_view name) const {
  return headers_.find(name) != headers_.end();
}

std::optional<uint64_t> Request::ContentLength() const {
  auto len = conn_.parser_->content_length();
  if (len) return *len;
  return std::nullopt;
}

asio::awaitable<Result<std::string>> Request::ReadBody() {
  return conn_.readBody(bodyLimit_);
}

bool Request::BodyRefused() const {
  return conn_.bodyRefused_;
}

void Request::DoneWithBody() {
  conn_.releaseBody();
}

// ---- Response ----

void Response::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

asio::awaitable<bool> Response::Flush() {
  if (conn_.gone_) {
    pending_.clear();
    co_return false;
  }
  std::string head;
  if (!streaming_) {
    streaming_ = true;
    if (status_ == 0) status_ = 200;
    bool chunked = conn_.version_ == 11 && !conn_.headRequest_;
    // An HTTP/1.0 client reads a streamed answer until the connection closes.
    if (!chunked) conn_.closeAfter_ = true;
    head = conn_.headerBlock(status_, headers_, chunked, std::nullopt);
    // The request has been read: a stream holds no read buffer while it lasts.
    if (conn_.buffer_.size() == 0) conn_.buffer_.shrink_to_fit();
  }
  std::string body = std::move(pending_);
  pending_.clear();
  bool chunk = conn_.version_ == 11 && !conn_.headRequest_;
  if (conn_.headRequest_) body.clear();
  co_return co_await conn_.writeRaw(std::move(head), body, chunk);
}

asio::awaitable<void> Response::Finish() {
  return conn_.finishResponse(*this);
}

void WritePlainError(Response& w, int status, std::string_view message) {
  w.Record().error = message;
  w.SetHeader(http::field::content_type, "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

namespace {

// xoshiro256**: ids need to be unique, not secret. One state per thread, seeded from the kernel
// once, so an id costs no system call and no lock.
class IDGenerator {
 public:
  IDGenerator() {
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(state_);
    while (got < sizeof state_) {
      ssize_t n = getrandom(bytes + got, sizeof state_ - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // The kernel source failed: OpenSSL's generator. An all-zero state would stay zero.
    if (got < sizeof state_) RAND_bytes(bytes, sizeof state_);
    if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0) state_[0] = 1;
  }

  std::uint64_t Next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t state_[4];
};

}  // namespace

std::string NewRequestID() {
  thread_local IDGenerator generator;
  unsigned char raw[16];
  for (int half = 0; half < 2; ++half) {
    std::uint64_t word = generator.Next();
    for (int i = 0; i < 8; ++i) raw[half * 8 + i] = static_cast<unsigned char>(word >> (8 * i));
  }
  return HexOf(raw, sizeof raw);
}

}  // namespace zg::server
