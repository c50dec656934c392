// One client connection: reads requests, runs the router, writes answers. Internal to the server.
//
// Time-outs: one timer per connection, armed lazily. Each phase (waiting for a request, reading a
// head or body, writing) records when bytes last moved; the timer wakes at the earliest moment
// the phase could expire, and when progress has pushed that moment further, it sleeps again
// instead of cutting. Reads and writes therefore cost a clock read, not a timer operation.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "server/head_fields.h"
#include "server/router.h"
#include "server/server.h"

namespace zg::server {

class Connection;

// The listening socket and the accepting task's timer. Owned by the Server and the accepting
// task only, both on the listener's io_context: no connection on another shard may be the one to
// destroy them.
struct Listener {
  explicit Listener(boost::asio::io_context& ioc) : acceptor(ioc), capWait(ioc) {}
  boost::asio::ip::tcp::acceptor acceptor;
  // The accepting task sleeps on it while the connection cap is reached.
  boost::asio::steady_timer capWait;
  std::atomic<bool> capWaiting{false};
};

// What the listener and every connection share; lives as long as the last of them. Holds no I/O
// object, so that it may end on any shard.
struct ServerState {
  ServerState(const Router& router, ServerOptions options) : router(router), opts(options) {
    SetTimeouts(options);
  }

  // The client time-outs, which may be replaced while serving; a connection takes them anew for
  // each request.
  struct Timeouts {
    ServerOptions::Duration read, header, idle, write;
  };
  Timeouts CurrentTimeouts() const;
  void SetTimeouts(const ServerOptions& options);

  const Router& router;
  const ServerOptions opts;  // its time-outs are those at the start: see CurrentTimeouts
  std::weak_ptr<Listener> listener;
  std::atomic<bool> stopped{false};
  std::atomic<int64_t> bodyBytes{0};

  std::mutex mu;  // guards connections
  std::list<std::weak_ptr<Connection>> connections;
  std::atomic<size_t> open{0};
  std::atomic<size_t> busy{0};  // connections with a request in progress
  // The time-outs' tick counts; read one by one, so a request begun during SetTimeouts may mix
  // old and new ones.
  std::atomic<ServerOptions::Duration::rep> readTimeout{0}, headerTimeout{0}, idleTimeout{0},
      writeTimeout{0};

  // Takes n bytes of the body budget; false (and nothing taken) when they do not fit.
  bool ReserveBody(int64_t n);
  void ReleaseBody(int64_t n) { bodyBytes.fetch_sub(n, std::memory_order_relaxed); }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);
  ~Connection();

  boost::asio::awaitable<void> Run();
  // Cuts the connection: its pending reads and writes fail, and the request in progress, if any,
  // gets its access line now. Call on the connection's executor.
  void Abort();
  boost::asio::any_io_executor Executor() { return socket_.get_executor(); }

 private:
  friend class Request;
  friend class Response;
  friend struct WatchHandler;
  using Parser =
      boost::beast::http::request_parser<boost::beast::http::buffer_body, HeadAllocator<char>>;
  using Clock = std::chrono::steady_clock;
  enum class Phase : unsigned char { None, Idle, Head, Body, Write, Linger };

  // One read from the socket into buffer_ (a deferred operation), and what it came to:
  // timed_out when the watch cut it.
  auto readSome();
  boost::system::error_code readDone(boost::system::error_code ec, size_t n);
  // readDone for a body: the end of the stream cuts it short.
  boost::system::error_code bodyReadDone(boost::system::error_code ec, size_t n);
  boost::asio::awaitable<boost::system::error_code> readHead(bool first);
  // Sizes the block of the request's header fields once its whole head has arrived.
  void sizeHeadArena();
  // Moves the body bytes the buffer holds into dest from `got` on: true when dest is full, the
  // body ends, or ec says what failed; false when more must be read.
  bool bodyFromBuffer(std::span<char> dest, size_t& got, boost::system::error_code& ec);
  // Reads body bytes into dest until it is full, the body ends or an error; returns the count.
  boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> readBodyInto(
      std::span<char> dest);
  // The body's checks and its share of the budget, before a byte of it is read: the refusal, or
  // nothing with `want` the bytes held for it.
  std::optional<Error> bodyChecks(int64_t limit, uint64_t& want);
  // Fills `out` from the buffered bytes, growing it within the limit and the budget: the body or
  // its error once finished, nothing when more must be read.
  std::optional<Result<std::string>> bodyFromBuffered(int64_t limit, std::string& out);
  // The body, read without a coroutine when the buffer holds what is left of it; else the
  // coroutine that reads it.
  using BodyRead = std::variant<Result<std::string>, boost::asio::awaitable<Result<std::string>>>;
  BodyRead startBody(int64_t limit);
  boost::asio::awaitable<Result<std::string>> readBody(int64_t limit);
  // The body after the bytes `out` already holds.
  boost::asio::awaitable<Result<std::string>> readBodyRest(int64_t limit, std::string out);
  boost::asio::awaitable<bool> drainBody();
  boost::asio::awaitable<void> clientGone();
  boost::asio::awaitable<void> lingerClose();
  // Writes head, then body (as one chunk when `chunk`), then `tail`, in one system call when the
  // socket takes them all.
  boost::asio::awaitable<bool> writeRaw(std::string head, std::string_view body, bool chunk,
                                        std::string_view tail = {});
  // What writeRaw does up to the first wait, without waiting: true when the socket took it all,
  // false when the client is gone; nothing when the socket is full: then `written` bytes went
  // out, the write phase goes on, and writeRest must send the bytes after them (unsentAfter).
  std::optional<bool> writeNow(std::string_view head, std::string_view body, bool chunk,
                               std::string_view tail, size_t& written);
  static std::string unsentAfter(std::string_view head, std::string_view body, bool chunk,
                                 std::string_view tail, size_t written);
  // The rest of a write writeNow began; ends its write phase.
  boost::asio::awaitable<bool> writeRest(std::string rest);
  boost::asio::awaitable<void> sendSimple(int status, std::string_view body);
  // Counts the finished request in the metrics and writes its access log line.
  void finishRecord();
  // Sends the answer the handler left (and a stream's end) as far as the socket takes it now:
  // true when done; false when finishResponse must go on (the rest waits, or the 408 of a stalled
  // body).
  bool finishNow(Response& w);
  boost::asio::awaitable<void> finishResponse(Response& w);
  // The status line and headers: X-Request-ID first when given, then `h`'s; `room` more bytes
  // reserved for what follows them.
  std::string headerBlock(int status, HeaderFields& h, bool chunked,
                          std::optional<size_t> contentLength, std::string_view requestID = {},
                          size_t room = 0);
  // The same appended to `out`.
  void headerBlockInto(std::string& out, int status, HeaderFields& h, bool chunked,
                       std::optional<size_t> contentLength, std::string_view requestID = {});

  void enter(Phase phase);
  Clock::time_point due() const;
  void arm(Clock::time_point at);
  void onWatch(const boost::system::error_code& ec);
  // Holds `total` bytes of the body budget for this request; false (refused) when they do not fit.
  bool reserveBody(int64_t total);
  void releaseBody();

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<ServerState> state_;
  const ServerOptions& opts_;
  ServerState::Timeouts timeouts_;                        // those of the request in progress
  std::list<std::weak_ptr<Connection>>::iterator where_;  // in state_->connections
  bool registered_ = false;
  std::string peer_;
  boost::beast::flat_buffer buffer_;
  HeadArena headArena_;  // the request's header fields; outlives the parser that fills it
  std::optional<Parser> parser_;

  boost::asio::steady_timer watch_;
  Phase phase_ = Phase::None;
  Clock::time_point progress_{};      // when bytes last moved in this phase
  Clock::time_point headDeadline_{};  // the whole head by then
  Clock::time_point watchAt_{};
  bool watchArmed_ = false;
  bool timedOut_ = false;
  bool closed_ = false;
  bool unread_ = false;
  size_t headUsed_ = 0;  // bytes of the head the parser took (the request line once it is whole) //
                         // the client may still be sending what was refused

  int64_t bodyReserved_ = 0;  // bytes of the body budget this request holds
  bool bodyRefused_ = false;

  // Per-request state.
  bool keepAlive_ = true;
  bool closeAfter_ = false;
  bool continueSent_ = false;
  bool expectContinue_ = false;
  bool headRequest_ = false;
  bool gone_ = false;
  bool interim_ = false;          // writing a 100 Continue, which the record does not count
  Phase writeWas_ = Phase::None;  // the phase a write in progress goes back to
  unsigned version_ = 11;
  // The record of the request in progress (in its Response); null between requests.
  observe::RequestRecord* record_ = nullptr;
};

}  // namespace zg::server
