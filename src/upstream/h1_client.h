// Outbound HTTP/1.1 exchanges on Beast, plain TCP or TLS (OpenSSL), one client per worker thread:
// the upstream's exchanges and the token exchanges of the shard run on it.
//
// Ownership. An H1Client owns its pool: the idle keep-alive connections, the TLS context and the
// TLS sessions kept per host. An exchange owns its connection while it runs; an H1Stream owns the
// connection of its exchange until the body ended, then hands it back to the pool if the client
// still exists (a stream may outlive its client; its connection is then closed instead).
//
// Executors. Every call on an H1Client, and on every H1Stream it returned, runs on the executor
// given at construction, which belongs to a single-threaded io_context. Nothing here is
// thread-safe and nothing needs a strand or a lock. Name resolution of host names (not of IP
// literals) uses Asio's resolver, which runs getaddrinfo on its own helper thread; a lookup cannot
// be interrupted, so the time-outs start counting from the moment it returns.
//
// Proxy. A request with a proxyURL (an http:// proxy, proxy_url.h) goes through a CONNECT tunnel,
// for https and http targets alike: one way for both, in which the tunnel is kept alive like a
// direct connection and every refusal of the proxy is an error value ("connect proxy
// <host:port>: proxy answered 407"), never an answer that would pass for the target's. Basic
// credentials from the URL's userinfo go in Proxy-Authorization; TLS runs over the tunnel and
// verifies the target as usual. Without a proxyURL the connection is direct: the client reads no
// environment variable (a caller that honours them passes their proxy, see ProxyFromEnvironment).
//
// Pool. Idle connections are kept per scheme+host+port and proxy URL (a direct connection and one
// through a proxy, or through two proxies, never serve each other's exchanges, nor do their TLS
// sessions), at most maxIdlePerHost per such key and maxIdleConnections in all (the oldest is
// closed to make room). A connection goes back only when its answer was read whole, no byte
// beyond the answer arrived and neither side asked to close. An idle connection older than
// idleTimeout is closed instead of reused, and so is one idle for a second or more whose peer has
// closed or sent something meanwhile (asked of the socket when it is taken); one taken again
// sooner is reused without asking, since a busy client would pay a system call per request for
// it and a close it misses is covered by the retry below. The newest idle connection is taken
// first.
//
// Sweep. While the pool holds idle connections or TLS sessions, a timer on the client's executor
// closes each idle connection once it has been idle for idleTimeout, whether or not its host is
// asked again, and forgets a host once its last one is closed. The TLS session kept for a host
// goes when no connection to that host was given back or handshaken for idleTimeout: a host in
// use keeps resuming, one left alone costs nothing. Connections in use are never in the pool, so
// the sweep cannot touch them. Destroying the client cancels the timer.
//
// Time-outs. The overall time-out (the request's own when it sets one, else the client's) starts
// when Do or Stream is called and covers connecting, the TLS handshake, sending, waiting for the
// answer and reading the whole body, including the Read calls on a stream and the time between
// them, unless the stream's reader sets a read time-out (SetReadTimeout), which then bounds each
// wait for bytes instead. Connecting (TCP, the proxy's CONNECT exchange and the TLS handshake) is
// further bounded by connectTimeout. A time-out fails the exchange with an error that says "timed
// out".
//
// Retry. A connection taken from the pool may have been closed by the peer while idle. If writing
// the request fails on it, or reading ends (end of stream, reset) before the first byte of the
// answer, the exchange is repeated once on a fresh connection. Never after a byte of the answer
// arrived and never when the failing connection was fresh.
//
// Backpressure. An H1Stream reads the socket only inside Read: a consumer that does not call Read
// leaves the data in the kernel's buffers and, through TCP flow control, at the upstream.
//
// Caps. The client itself puts no limit on a body; a caller that must bound what it holds reads
// with ReadAtMost, which parses no more than limit + 1 bytes of the body (no more than the limit
// when a declared Content-Length is already over it), keeps at most the limit, and then closes the
// connection instead of pooling it.
//
// Cancellation. H1Stream::Cancel closes the connection; a pending or later Read fails with
// "transfer aborted". Destroying an H1Stream before its body ended closes its connection.
//
// Verification. TLS peers are always verified against the system CA store or caFile, and the host
// name (or IP literal) of the URL must match the certificate. SNI carries the host name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "upstream/http_types.h"

namespace zg::upstream {

struct H1ClientOptions {
  // Overall per exchange: connect, send, wait, whole body.
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  // TCP connect and TLS handshake, inside the overall time-out.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::size_t maxIdleConnections = 100;  // idle connections kept, all hosts together
  std::size_t maxIdlePerHost = 20;
  // An idle connection older than this is closed, and a host's TLS session unused this long is
  // dropped (see Sweep above).
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(90)};
  // CA bundle file; empty means the system CA store. Peers and host names are always verified.
  std::string caFile;
};

// Loads `caFile` the way a client's TLS context does; nothing to check when it is empty. The start
// refuses a file that cannot be loaded, rather than serve while every upstream exchange fails on
// it. The error reads "load ca file <path>: <cause>".
Result<void> CheckCAFile(const std::string& caFile);

namespace detail {
class H1Pool;
struct H1Exchange;
struct StreamMaker;
// Hands the record of an exchange that is over back to its client, for the next exchange.
struct ExchangeDone {
  void operator()(H1Exchange* exchange) const;
};
}  // namespace detail

// A streamed answer: status and headers have arrived, the body is read piece by piece.
// Move-only; destroying it before the body ended closes the connection (never reused).
class H1Stream {
 public:
  H1Stream(H1Stream&&) noexcept;
  H1Stream& operator=(H1Stream&&) noexcept;
  H1Stream(const H1Stream&) = delete;
  H1Stream& operator=(const H1Stream&) = delete;
  ~H1Stream();

  int status() const;
  const HttpHeaders& headers() const;
  std::string_view Header(std::string_view name) const;

  // The length the answer declares for its body (Content-Length, not chunked); nullopt when the
  // body runs until the end of chunks or of the connection.
  std::optional<std::uint64_t> ContentLength() const;

  // The next piece of the body, of at most `maxBytes` bytes (and at most 16 KiB; a zero counts as
  // one); an empty piece means the body ended normally. Reads the socket only when called. After an
  // error or the end, further calls repeat that outcome.
  boost::asio::awaitable<Result<std::string>> Read(
      std::size_t maxBytes = std::numeric_limits<std::size_t>::max());
  // Reads the rest of the body, without a limit.
  boost::asio::awaitable<Result<std::string>> ReadAll();

  // What ReadAtMost read.
  struct Prefix {
    std::string bytes;             // the rest of the body, or its first `limit` bytes
    bool truncated = false;        // the body is longer than `limit`; what follows was not read
    std::optional<Error> failure;  // reading failed (as Read fails) after `bytes` arrived
  };
  // Reads the rest of the body, keeping at most `limit` bytes. It stops as soon as the body is
  // known to be longer: at limit + 1 bytes read, or once `limit` bytes are read when ContentLength
  // already says so. A truncated body's connection is closed, never pooled (later Reads fail with
  // "transfer aborted"); a body that fits ends as with ReadAll.
  boost::asio::awaitable<Prefix> ReadAtMost(std::size_t limit);
  // Closes the connection; a pending or later Read fails with "transfer aborted". Idempotent.
  void Cancel();
  // From now on each Read waits at most `wait` for the next bytes, instead of counting against the
  // exchange's overall time-out: a body that keeps flowing is never cut. Zero keeps the overall
  // time-out.
  void SetReadTimeout(std::chrono::milliseconds wait);

 private:
  friend class H1Client;
  friend struct detail::StreamMaker;
  using ExchangePtr = std::unique_ptr<detail::H1Exchange, detail::ExchangeDone>;
  explicit H1Stream(ExchangePtr exchange);

  ExchangePtr exchange_;
};

// One per worker thread; see the note at the top of this file.
class H1Client {
 public:
  // No connection is opened here.
  H1Client(boost::asio::any_io_executor executor, H1ClientOptions options);
  ~H1Client();
  H1Client(const H1Client&) = delete;
  H1Client& operator=(const H1Client&) = delete;

  // One exchange with the whole answer. Fails on a network error, the time-out or a body that
  // cannot be read; any HTTP status is a success here.
  boost::asio::awaitable<Result<HttpResponse>> Do(HttpRequest request);

  // CheckRequest, with the targets this client has parsed before (no URL parse per exchange).
  Result<void> Check(const HttpRequest& request);

  // Sends the request and returns as soon as the final status and headers have arrived.
  boost::asio::awaitable<Result<H1Stream>> Stream(HttpRequest request);

  const H1ClientOptions& options() const { return options_; }
  // Idle connections currently kept, all hosts together, and the TLS sessions kept (one per host).
  std::size_t IdleConnections() const;
  std::size_t TlsSessions() const;

  // Closes every idle connection and forgets the TLS sessions; the client stays usable. For a
  // caller that runs the executor until its work ends, which the sweep's timer would hold up.
  void CloseIdle();

 private:
  H1ClientOptions options_;
  std::shared_ptr<detail::H1Pool> pool_;
};

}  // namespace zg::upstream
