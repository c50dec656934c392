#include "server/http.h"

#include <cstdint>
#include <random>

#include <boost/beast/http/status.hpp>

#include "common/hex.h"
#include "server/connection.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace zg::server {

// ---- Request ----

Request::Request(Connection& conn, std::string method, std::optional<std::string> decodedPath,
                 std::string_view rawPath, std::string_view rawQuery, HeaderFields headers,
                 std::string_view peer, unsigned version)
    : conn_(conn),
      method_(std::move(method)),
      decodedPath_(decodedPath ? std::move(*decodedPath) : std::string()),
      headers_(std::move(headers)),
      path_(decodedPath ? std::string_view(decodedPath_) : rawPath),
      rawQuery_(rawQuery),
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
  BodyRead started = conn_.startBody(bodyLimit_);
  if (auto* read = std::get_if<asio::awaitable<Result<std::string>>>(&started)) {
    co_return co_await std::move(*read);
  }
  co_return std::move(std::get<Result<std::string>>(started));
}

Request::BodyRead Request::StartReadBody() {
  return conn_.startBody(bodyLimit_);
}

bool Request::BodyRefused() const {
  return conn_.bodyRefused_;
}

void Request::DoneWithBody() {
  conn_.releaseBody();
}

asio::awaitable<void> Request::ClientGone() {
  return conn_.clientGone();
}

// ---- Response ----

// The answer's fields share the block of the request's.
Response::Response(Connection& conn)
    : conn_(conn), headers_(HeadAllocator<char>(&conn.headArena_)) {}

void Response::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

std::optional<bool> Response::flushNow(std::string_view data) {
  if (conn_.gone_) {
    pending_.clear();
    return false;
  }
  std::string head;
  if (!streaming_) {
    streaming_ = true;
    if (status_ == 0) status_ = 200;
    bool chunked = conn_.version_ == 11 && !conn_.headRequest_;
    // An HTTP/1.0 client reads a streamed answer until the connection closes.
    if (!chunked) conn_.closeAfter_ = true;
    head = conn_.headerBlock(status_, headers_, chunked, std::nullopt, record_.requestID);
    // Known from here on, for a line written before the handler returns (a cut stream's).
    if (conn_.record_ != nullptr) conn_.record_->status = status_;
    // The request has been read: a stream holds no read buffer while it lasts.
    if (conn_.buffer_.size() == 0) conn_.buffer_.shrink_to_fit();
  }
  if (!pending_.empty()) {
    pending_.append(data);
    data = pending_;
  }
  bool chunk = conn_.version_ == 11 && !conn_.headRequest_;
  if (conn_.headRequest_) data = {};
  size_t written = 0;
  std::optional<bool> sent = conn_.writeNow(head, data, chunk, {}, written);
  if (!sent) {
    std::string rest = Connection::unsentAfter(head, data, chunk, {}, written);
    pending_ = std::move(rest);
    unsent_ = true;
    return std::nullopt;
  }
  std::string().swap(pending_);  // an open stream holds nothing here while it waits
  return sent;
}

bool Response::TryFlush(std::string_view data) {
  return !unsent_ && flushNow(data).has_value();
}

asio::awaitable<bool> Response::Flush(std::string_view data) {
  if (!unsent_) {
    if (std::optional<bool> sent = flushNow(data)) co_return *sent;
  }
  unsent_ = false;
  bool written = co_await conn_.writeRest(std::move(pending_));
  std::string().swap(pending_);  // an open stream holds nothing here while it waits
  co_return written;
}

asio::awaitable<void> Response::Finish() {
  if (!conn_.finishNow(*this)) co_await conn_.finishResponse(*this);
}

asio::awaitable<void> Answered() {
  co_return;
}

void WritePlainError(Response& w, int status, std::string_view message) {
  w.Record().error = message;
  w.SetHeader(http::field::content_type, "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

RequestID NewRequestID() {
  // Ids need to be unique, not secret: one generator per thread, seeded once from the system's
  // random source, so an id costs no system call and no lock.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  RequestID id;
  for (int half = 0; half < 2; ++half) {
    std::uint64_t word = generator();
    for (int i = 0; i < 8; ++i) {
      auto byte = static_cast<unsigned char>(word >> (8 * i));
      id.text[half * 16 + 2 * i] = kLowerHexDigits[byte >> 4];
      id.text[half * 16 + 2 * i + 1] = kLowerHexDigits[byte & 15];
    }
  }
  return id;
}

}  // namespace zg::server
