#include "upstream/h1_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>

#include "common/text.h"
#include "upstream/proxy_url.h"
#include "upstream/tls_stream.h"

namespace zg::upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kDeferred = asio::as_tuple(asio::deferred);
constexpr std::size_t kPieceSize = 16 * 1024;
// The most one read takes while an answer's head is awaited (as Beast reads heads).
constexpr std::size_t kHeadRead = 64 * 1024;
// A pooled connection idle at least this long is asked whether its peer closed or spoke before it
// is reused; one used again sooner is not (see H1Pool::Take).
constexpr auto kPeekAfterIdle = std::chrono::seconds(1);

const Error& abortedError() {
  static const Error error("transfer aborted");
  return error;
}

std::string causeText(const error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return LowerFirst(ec.message());
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [name](const auto& header) { return beast::iequals(header.first, name); });
}

struct Target {
  bool tls = false;
  bool ipLiteral = false;
  std::string host;        // name or address, without brackets
  std::string port;        // numeric
  std::string hostHeader;  // as the URL spells host and port
  std::string path;        // path and query
  // Pool key: scheme, host and port, and the proxy URL when there is one, so that a connection
  // (and a TLS session) serves only exchanges that would have taken the same way.
  std::string key;
  std::optional<ProxyEndpoint> proxy;
};

Result<Target> parseTarget(const std::string& url, const std::string& proxyURL) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error(parsed.error().message()).Wrap("parse url");
  Target target;
  target.tls = parsed->scheme_id() == boost::urls::scheme::https;
  if (!target.tls && parsed->scheme_id() != boost::urls::scheme::http) {
    return Error("unsupported scheme \"" + std::string(parsed->scheme()) + "\"").Wrap("parse url");
  }
  auto hostType = parsed->host_type();
  target.ipLiteral =
      hostType == boost::urls::host_type::ipv4 || hostType == boost::urls::host_type::ipv6;
  target.host = parsed->host_address();
  if (target.host.empty()) return Error("missing host").Wrap("parse url");
  target.port = parsed->has_port() ? std::string(parsed->port()) : (target.tls ? "443" : "80");
  target.hostHeader = parsed->encoded_host_and_port();
  target.path = parsed->encoded_target();
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  target.key = (target.tls ? "https://" : "http://") + target.hostHeader + ":" + target.port;
  if (!proxyURL.empty()) {
    Result<ProxyEndpoint> proxy = ParseProxyURL(proxyURL);
    if (!proxy) return proxy.error().Wrap("proxy url");
    target.proxy = std::move(*proxy);
    target.key.append(" via ").append(proxyURL);
  }
  return target;
}

// Three memchr passes: a header value may be a token of a kilobyte or more, and find_first_of
// tests every byte against the set one by one.
bool hasControl(std::string_view text) {
  return text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos ||
         text.find('\0') != std::string_view::npos;
}

// What of the request would break its head apart: a peer's token must not be able to add headers
// or split requests.
Result<void> checkHead(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || hasControl(name) || name.find(':') != std::string::npos ||
        hasControl(value)) {
      return Error("invalid header");
    }
  }
  if (request.method.empty() || hasControl(request.method) ||
      request.method.find(' ') != std::string::npos) {
    return Error("invalid method");
  }
  return {};
}

// Writes the request's head into `head`, which it replaces.
void writeRequestHead(const HttpRequest& request, const Target& target, std::string& head) {
  head.clear();
  head.reserve(256 + request.headers.size() * 64);
  head.append(request.method).append(" ").append(target.path).append(" HTTP/1.1\r\n");
  if (!hasHeader(request.headers, "Host"))
    head.append("Host: ").append(target.hostHeader) += "\r\n";
  for (const auto& [name, value] : request.headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  bool bodyExpected = !request.body.empty() || request.method == "POST" ||
                      request.method == "PUT" || request.method == "PATCH";
  if (bodyExpected && !hasHeader(request.headers, "Content-Length")) {
    head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  }
  if (!hasHeader(request.headers, "Connection")) head.append("Connection: keep-alive\r\n");
  head.append("\r\n");
}

// The peer closed, reset or was gone before any byte of the answer: the signs of a pooled
// connection that died while idle.
bool closedBeforeAnswer(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == ssl::error::stream_truncated;
}

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// Our own ex-data slots: Asio keeps its verify callbacks in the app-data slots.
int poolSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}
int connectionSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

}  // namespace

std::string_view FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return {};
}

std::string_view HttpResponse::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

Result<void> CheckCAFile(const std::string& caFile) {
  if (caFile.empty()) return {};
  ssl::context context(ssl::context::tls_client);
  error_code ec;
  context.load_verify_file(caFile, ec);
  if (ec) return Error(causeText(ec)).Wrap("load ca file " + caFile);
  return {};
}

Result<void> CheckRequest(const HttpRequest& request) {
  if (auto target = parseTarget(request.url, request.proxyURL); !target) return target.error();
  return checkHead(request);
}

namespace detail {

// One connection to one host; plain or TLS.
struct Connection {
  Connection(asio::any_io_executor executor, std::string poolKey) : key(std::move(poolKey)) {
    plain.emplace(std::move(executor));
  }
  Connection(asio::any_io_executor executor, ssl::context& context, std::string poolKey)
      : key(std::move(poolKey)) {
    tls.emplace(std::move(executor), context.native_handle());
  }

  beast::tcp_stream& lower() { return tls ? tls->next_layer() : *plain; }

  // Closes after a cleanly finished answer: the TLS session stays resumable, which OpenSSL only
  // allows once a shutdown was recorded.
  void closeClean() {
    if (tls) SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN);
    close();
  }

  void close() {
    error_code ignored;
    lower().socket().close(ignored);
  }

  // True when the peer neither closed nor sent anything while the connection sat idle.
  bool quietWhileIdle() {
    if (tls && tls->HasBuffered()) return false;
    char byte = 0;
    ssize_t got =
        ::recv(lower().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  std::string key;
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;
  beast::flat_buffer buffer;
  Clock::time_point idleSince;
};

// The idle connections, the TLS context and the TLS sessions of one client, and the sweep that
// closes and forgets them. Single-threaded.
class H1Pool : public std::enable_shared_from_this<H1Pool> {
 public:
  H1Pool(asio::any_io_executor executor, const H1ClientOptions& options)
      : executor_(std::move(executor)),
        options_(options),
        tlsContext_(ssl::context::tls_client),
        sweep_(executor_) {
    error_code ec;
    tlsContext_.set_verify_mode(ssl::verify_peer, ec);
    if (options_.caFile.empty()) {
      tlsContext_.set_default_verify_paths(ec);
    } else {
      tlsContext_.load_verify_file(options_.caFile, ec);
    }
    if (ec) {
      tlsFailure_ =
          Error(causeText(ec), ErrorKind::kLocalConfig).Wrap("load ca file " + options_.caFile);
    }
    SSL_CTX* native = tlsContext_.native_handle();
    SSL_CTX_set_ex_data(native, poolSlot(), this);
    // The client keeps one session per host itself; OpenSSL hands each new one over here.
    SSL_CTX_set_session_cache_mode(native,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, &H1Pool::onNewSession);
    // OpenSSL's record buffers (about 34 KiB a connection) are freed whenever they are empty, as
    // they are while a stream waits for its next event or a connection sits idle.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  }

  H1Pool(const H1Pool&) = delete;
  H1Pool& operator=(const H1Pool&) = delete;

  const asio::any_io_executor& executor() const { return executor_; }
  const H1ClientOptions& options() const { return options_; }
  ssl::context& tlsContext() { return tlsContext_; }
  const std::optional<Error>& tlsFailure() const { return tlsFailure_; }
  std::size_t idleCount() const { return idleCount_; }
  std::size_t sessionCount() const { return sessions_.size(); }

  // The newest usable idle connection to `key`, or null.
  std::unique_ptr<Connection> Take(const std::string& key) {
    for (;;) {
      std::unique_ptr<Connection> candidate = popNewest(key);
      if (!candidate) return nullptr;
      const auto idleFor = Clock::now() - candidate->idleSince;
      // A connection back from an exchange moments ago is taken as it is, without asking the
      // socket (a system call per request under load): a peer that closed it meanwhile fails the
      // send or the answer's first read, and the exchange is repeated once on a fresh connection.
      // One idle for longer is asked whether its peer closed or spoke.
      if (idleFor < options_.idleTimeout &&
          (idleFor < kPeekAfterIdle || candidate->quietWhileIdle())) {
        return candidate;
      }
      candidate->closeClean();
    }
  }

  // Keeps a connection whose answer was read whole, within the limits; closes it otherwise.
  void Give(std::unique_ptr<Connection> connection) {
    if (closed_ || options_.maxIdlePerHost == 0 || options_.maxIdleConnections == 0) {
      connection->closeClean();
      return;
    }
    connection->lower().expires_never();
    connection->idleSince = Clock::now();
    auto found = idle_.find(connection->key);
    if (found == idle_.end()) found = idle_.try_emplace(connection->key).first;
    IdleList& list = found->second;
    if (list.size() >= options_.maxIdlePerHost) {
      list.front()->closeClean();
      list.erase(list.begin());
      --idleCount_;
    }
    if (idleCount_ >= options_.maxIdleConnections) closeOldest();
    if (auto kept = sessions_.find(connection->key); kept != sessions_.end()) {
      kept->second.lastUsed = connection->idleSince;
    }
    list.push_back(std::move(connection));
    ++idleCount_;
    armSweep();
  }

  // Closes the idle connections, forgets the sessions and stops the sweep until the next Give.
  void CloseIdle() {
    for (auto& [key, list] : idle_) {
      for (auto& connection : list) connection->closeClean();
    }
    idle_.clear();
    idleCount_ = 0;
    sessions_.clear();
    // A wait already completed still runs its handler; it finds nothing to do, or what a Give
    // added since, which it sweeps as its own.
    sweep_.cancel();
    sweepArmed_ = false;
  }

  // Called when the client goes away; streams still running close their connections at the end.
  void Shutdown();

  // The parsed target of a URL and proxy URL. Parsing them took a few per cent of the CPU per
  // exchange; a client talks to few (the upstream, a token endpoint, account proxies), so the
  // last kMaxTargets are kept and looked up by comparison, without allocating.
  Result<std::shared_ptr<const Target>> TargetOf(const HttpRequest& request) {
    for (const auto& known : targets_) {
      if (known.url == request.url && known.proxyURL == request.proxyURL) return known.target;
    }
    Result<Target> parsed = parseTarget(request.url, request.proxyURL);
    if (!parsed) return parsed.error();
    if (targets_.size() >= kMaxTargets) targets_.erase(targets_.begin());
    auto target = std::make_shared<const Target>(std::move(*parsed));
    targets_.push_back(KnownTarget{request.url, request.proxyURL, target});
    return target;
  }

  ~H1Pool();

  // A record for an exchange: one kept from an earlier exchange when there is one.
  std::unique_ptr<H1Exchange, ExchangeDone> NewExchange();
  // Keeps the record of an exchange that is over for the next one, within kSpareExchanges; false
  // when it is not kept.
  bool KeepExchange(H1Exchange* exchange);

  // Where the request heads are written before they are sent (see startExchange).
  std::string& HeadScratch() { return headScratch_; }

  // Sets the session kept for the connection's host, so the handshake can resume it.
  void PrepareSession(Connection& connection) {
    SSL* ssl = connection.tls->native_handle();
    SSL_set_ex_data(ssl, connectionSlot(), &connection);
    auto it = sessions_.find(connection.key);
    if (it != sessions_.end()) {
      it->second.lastUsed = Clock::now();
      SSL_set_session(ssl, it->second.session.get());
    }
  }

 private:
  static int onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* pool = static_cast<H1Pool*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), poolSlot()));
    auto* connection = static_cast<Connection*>(SSL_get_ex_data(ssl, connectionSlot()));
    if (pool == nullptr || connection == nullptr) return 0;
    pool->sessions_[connection->key] = KeptSession{SessionPtr(session), Clock::now()};
    pool->armSweep();
    return 1;  // the reference is ours now
  }

  // When the sweep has something to do next: the first idle connection or session to expire.
  std::optional<Clock::time_point> nextExpiry() const {
    std::optional<Clock::time_point> first;
    auto consider = [&first](Clock::time_point at) {
      if (!first || at < *first) first = at;
    };
    for (const auto& [key, list] : idle_) {
      if (!list.empty()) consider(list.front()->idleSince);
    }
    for (const auto& [key, kept] : sessions_) consider(kept.lastUsed);
    if (first) *first += options_.idleTimeout;
    return first;
  }

  // Sets the timer for the next expiry, unless it is set already (every later item expires after
  // the one it is set for) or there is nothing to expire.
  void armSweep() {
    if (sweepArmed_ || closed_) return;
    std::optional<Clock::time_point> at = nextExpiry();
    if (!at) return;
    sweepArmed_ = true;
    sweep_.expires_at(*at);
    sweep_.async_wait([weak = weak_from_this()](const error_code& ec) {
      // A cancelled wait was cancelled by whoever reset sweepArmed_; a pool that went away took
      // its connections with it.
      if (ec) return;
      if (auto pool = weak.lock()) pool->sweep();
    });
  }

  void sweep() {
    sweepArmed_ = false;
    if (closed_) return;
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;  // oldest first
      auto expired = list.begin();
      while (expired != list.end() && now - (*expired)->idleSince >= options_.idleTimeout) {
        (*expired)->closeClean();
        ++expired;
        --idleCount_;
      }
      list.erase(list.begin(), expired);
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    std::erase_if(sessions_, [&](const auto& entry) {
      return now - entry.second.lastUsed >= options_.idleTimeout;
    });
    armSweep();
  }

  // Pops the newest idle connection to `key`. The host's list stays, empty, for the connection's
  // return: a busy host would otherwise allocate its entry again on every exchange.
  std::unique_ptr<Connection> popNewest(const std::string& key) {
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    std::unique_ptr<Connection> newest = std::move(it->second.back());
    it->second.pop_back();
    --idleCount_;
    return newest;
  }

  void closeOldest() {
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->second.empty()) continue;
      if (oldest == idle_.end() ||
          it->second.front()->idleSince < oldest->second.front()->idleSince) {
        oldest = it;
      }
    }
    if (oldest == idle_.end()) return;
    oldest->second.front()->closeClean();
    oldest->second.erase(oldest->second.begin());
    --idleCount_;
  }

  asio::any_io_executor executor_;
  H1ClientOptions options_;
  ssl::context tlsContext_;
  std::optional<Error> tlsFailure_;
  // Oldest first, newest taken from the back. A host's list is kept while empty and forgotten by
  // the sweep.
  using IdleList = std::vector<std::unique_ptr<Connection>>;
  std::map<std::string, IdleList, std::less<>> idle_;
  std::size_t idleCount_ = 0;
  struct KeptSession {
    SessionPtr session;
    // The last time a connection to its host was handshaken or given back.
    Clock::time_point lastUsed;
  };
  std::unordered_map<std::string, KeptSession> sessions_;
  struct KnownTarget {
    std::string url;
    std::string proxyURL;
    std::shared_ptr<const Target> target;
  };
  static constexpr std::size_t kMaxTargets = 16;
  std::vector<KnownTarget> targets_;  // oldest first
  bool closed_ = false;
  std::string headScratch_;
  // Records of finished exchanges (their parser's room and their header list's storage), newest
  // last; a few, since a busy worker starts an exchange about as often as one ends.
  static constexpr std::size_t kSpareExchanges = 4;
  std::vector<H1Exchange*> spareExchanges_;
  asio::steady_timer sweep_;
  bool sweepArmed_ = false;  // a wait of sweep_ is pending and will sweep
};

// An answer's parser. The status and the fields go straight into the answer's record (Beast's
// own parser would first build a fields container of its own, an allocation per field), the body
// into the piece a Read hands out, as Beast's buffer_body does.
class Parser : public http::basic_parser<false> {
 public:
  // The fields go into `into`, which holds those of this answer only, in arrival order, names as
  // sent.
  explicit Parser(HttpHeaders& into) : headers(into) {}

  int status = 0;
  HttpHeaders& headers;
  struct {
    void* data = nullptr;  // where the next body bytes go; null: nowhere yet
    std::size_t size = 0;  // room left there
  } body;

 private:
  // The fields of the head being parsed, as views into the bytes Beast parses them from: they are
  // all seen within one call of put, which ends with on_header_impl, where they are copied into a
  // list reserved to their number. Per thread, kept from one answer to the next.
  static std::vector<std::pair<std::string_view, std::string_view>>& seen() {
    static thread_local std::vector<std::pair<std::string_view, std::string_view>> fields;
    return fields;
  }

  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}

  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    status = code;
    headers.clear();  // an interim answer's
    seen().clear();
  }

  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    seen().emplace_back(name, value);
  }

  void on_header_impl(error_code& ec) override {
    auto& fields = seen();
    headers.reserve(fields.size());
    for (const auto& [name, value] : fields) headers.emplace_back(name, value);
    fields.clear();
    ec = {};
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }

  std::size_t on_body_impl(beast::string_view bytes, error_code& ec) override {
    return take(bytes, ec);
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, error_code& ec) override {
    return take(bytes, ec);
  }

  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::size_t take(beast::string_view bytes, error_code& ec) {
    if (body.data == nullptr) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t copied = std::min(body.size, bytes.size());
    std::memcpy(body.data, bytes.data(), copied);
    body.data = static_cast<char*>(body.data) + copied;
    body.size -= copied;
    ec = copied == bytes.size() ? error_code() : error_code(http::error::need_buffer);
    return copied;
  }
};

// One exchange from the moment its answer's head arrived until its body ended.
struct H1Exchange {
  std::shared_ptr<H1Pool> pool;
  std::unique_ptr<Connection> connection;
  std::optional<Parser> parser;  // in place: one allocation less per exchange
  int status = 0;
  HttpHeaders headers;
  bool ended = false;
  bool cancelled = false;
  std::chrono::milliseconds readTimeout{0};  // per Read once set; else the overall deadline
  std::optional<Error> failure;

  // The body ended: the connection goes back only when nothing beyond the answer arrived.
  void finish() {
    ended = true;
    bool clean = parser->keep_alive() && connection->buffer.size() == 0 &&
                 !(connection->tls && connection->tls->HasBuffered());
    if (clean) {
      pool->Give(std::move(connection));
    } else {
      connection->closeClean();
    }
    connection.reset();
  }

  void fail(Error error) {
    failure = std::move(error);
    if (connection) connection->close();
  }
};

H1Pool::~H1Pool() {
  for (H1Exchange* spare : spareExchanges_) delete spare;
}

void H1Pool::Shutdown() {
  closed_ = true;
  CloseIdle();
  for (H1Exchange* spare : spareExchanges_) delete spare;
  spareExchanges_.clear();
}

std::unique_ptr<H1Exchange, ExchangeDone> H1Pool::NewExchange() {
  H1Exchange* exchange = nullptr;
  if (spareExchanges_.empty()) {
    exchange = new H1Exchange();
  } else {
    exchange = spareExchanges_.back();
    spareExchanges_.pop_back();
  }
  exchange->pool = shared_from_this();
  return std::unique_ptr<H1Exchange, ExchangeDone>(exchange);
}

bool H1Pool::KeepExchange(H1Exchange* exchange) {
  if (closed_ || spareExchanges_.size() >= kSpareExchanges) return false;
  exchange->parser.reset();
  exchange->status = 0;
  exchange->headers.clear();
  exchange->ended = false;
  exchange->cancelled = false;
  exchange->readTimeout = std::chrono::milliseconds(0);
  exchange->failure.reset();
  spareExchanges_.push_back(exchange);
  return true;
}

void ExchangeDone::operator()(H1Exchange* exchange) const {
  std::shared_ptr<H1Pool> pool = std::move(exchange->pool);
  exchange->connection.reset();
  if (!pool || !pool->KeepExchange(exchange)) delete exchange;
}

// Builds a stream from the exchange startExchange ran (H1Stream's constructor is private).
struct StreamMaker {
  static H1Stream Make(H1Stream::ExchangePtr exchange) { return H1Stream(std::move(exchange)); }
};
}  // namespace detail

namespace {

using detail::Connection;
using detail::H1Exchange;
using detail::H1Pool;
using detail::Parser;

using Message = std::array<asio::const_buffer, 2>;

// What a plain connection's socket takes of `message` at once, without waiting (its socket is
// non-blocking): nearly always all of it, which then needs no asynchronous write. A TLS connection
// takes nothing here.
std::size_t sendNow(Connection& connection, const Message& message, error_code& ec) {
  if (connection.tls || !connection.plain->socket().non_blocking()) return 0;
  std::size_t sent = connection.plain->socket().write_some(message, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  return sent;
}

// `message` without its first `sent` bytes.
Message unsent(Message message, std::size_t sent) {
  for (asio::const_buffer& part : message) {
    const std::size_t skip = std::min(sent, part.size());
    part += skip;
    sent -= skip;
  }
  return message;
}

// Sends what sendNow left of a message.
asio::awaitable<error_code> sendRest(Connection& connection, Message rest) {
  error_code ec;
  if (connection.tls) {
    std::tie(ec, std::ignore) = co_await connection.tls->Write(rest);
  } else {
    // A deferred operation awaited directly needs no coroutine frame of its own.
    auto write = asio::async_write(*connection.plain, rest, kDeferred);
    std::tie(ec, std::ignore) = co_await std::move(write);
  }
  co_return ec;
}

// Parses what the connection's buffer holds of the answer's head: the outcome once the head is
// complete or broken, nullopt while more bytes are needed. Bytes after the head stay buffered.
std::optional<error_code> parseBufferedHead(Connection& connection, Parser& parser) {
  beast::flat_buffer& buffer = connection.buffer;
  while (buffer.size() > 0) {
    error_code ec;
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (parser.is_header_done()) return error_code();
    if (ec && ec != http::error::need_more) return ec;
    if (used == 0) break;  // else a whole element was taken; more may follow in the buffer
  }
  return std::nullopt;
}

// What a read that failed with `ec` (or not) means for the head: nullopt to read on. The errors
// are Beast's for the same cases: end_of_stream when the peer closed before a byte.
std::optional<error_code> headAfterRead(Connection& connection, Parser& parser, error_code ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    if (!parser.got_some() && connection.buffer.size() == 0) return http::error::end_of_stream;
    parser.put_eof(ec);
    return ec ? ec : error_code(http::error::partial_message);
  }
  if (ec) return ec;
  return std::nullopt;
}

// Reads until the parser has the answer's head. startExchange reads the first head itself, without
// this coroutine; interim answers come here.
asio::awaitable<error_code> readHeader(Connection& connection, Parser& parser) {
  beast::flat_buffer& buffer = connection.buffer;
  for (;;) {
    if (std::optional<error_code> done = parseBufferedHead(connection, parser)) co_return *done;
    const asio::mutable_buffer into = buffer.prepare(beast::read_size(buffer, kHeadRead));
    error_code ec;
    std::size_t got = 0;
    if (connection.tls) {
      std::tie(ec, got) = co_await connection.tls->ReadSome(into);
    } else {
      auto read = connection.plain->async_read_some(into, kDeferred);
      std::tie(ec, got) = co_await std::move(read);
    }
    buffer.commit(got);
    if (std::optional<error_code> done = headAfterRead(connection, parser, ec)) co_return *done;
  }
}

// "host:port" of the target as a CONNECT request names it.
std::string tunnelAuthority(const Target& target) {
  bool ipv6 = target.ipLiteral && target.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + target.host + "]" : target.host) + ":" + target.port;
}

// Asks the proxy for a tunnel to the target on a connection to the proxy; on success the
// connection carries the target's bytes from here on, plain or through a TLS handshake.
asio::awaitable<Result<void>> openTunnel(Connection& connection, const Target& target) {
  const ProxyEndpoint& proxy = *target.proxy;
  const std::string where = "connect proxy " + proxy.authority;
  std::string authority = tunnelAuthority(target);
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.hasCredentials)
    head.append("Proxy-Authorization: ").append(proxy.ProxyAuthorization()).append("\r\n");
  head.append("\r\n");
  auto [writeError, written] =
      co_await asio::async_write(connection.lower(), asio::buffer(head), kAwait);
  if (writeError) co_return Error(causeText(writeError)).Wrap(where);

  // Bytes after the proxy's answer would belong to the target, which has no reason to speak
  // first; a local buffer keeps them from being taken for part of the target's answer.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  auto [readError, got] =
      co_await http::async_read_header(connection.lower(), buffer, parser, kAwait);
  if (readError) co_return Error(causeText(readError)).Wrap(where);
  int status = parser.get().result_int();
  if (status / 100 != 2) co_return Error("proxy answered " + std::to_string(status)).Wrap(where);
  if (buffer.size() != 0) co_return Error("unexpected bytes after the proxy's answer").Wrap(where);
  co_return Result<void>();
}

Error handshakeError(Connection& connection, const error_code& ec) {
  if (std::string refused = connection.tls->VerifyFailure(); !refused.empty())
    return Error(std::move(refused)).Wrap("tls handshake");
  return Error(causeText(ec)).Wrap("tls handshake");
}

// A new connection, connected and (for https) through the TLS handshake, by `deadline` at the
// latest and within the connect time-out.
asio::awaitable<Result<std::unique_ptr<Connection>>> connectFresh(std::shared_ptr<H1Pool> pool,
                                                                  const Target& target,
                                                                  Clock::time_point deadline) {
  // Through a proxy, the TCP connection goes to the proxy and the target is reached by CONNECT.
  const ProxyEndpoint* proxy = target.proxy ? &*target.proxy : nullptr;
  const std::string& peerHost = proxy ? proxy->host : target.host;
  const std::string& peerPort = proxy ? proxy->port : target.port;
  std::string where;
  if (proxy) {
    where = "connect proxy " + proxy->authority;
  } else {
    where = "connect " + target.hostHeader;
    if (target.hostHeader.find(':') == std::string::npos ||
        target.hostHeader.back() == ']') {  // no port in the URL
      where += ":" + target.port;
    }
  }
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  if (proxy ? proxy->ipLiteral : target.ipLiteral) {
    auto address = asio::ip::make_address(peerHost, ec);
    if (ec) co_return Error(causeText(ec)).Wrap(where);
    endpoints.emplace_back(address, static_cast<unsigned short>(std::stoi(peerPort)));
  } else {
    tcp::resolver resolver(pool->executor());
    auto [resolveError, results] = co_await resolver.async_resolve(peerHost, peerPort, kAwait);
    if (resolveError) {
      co_return Error(causeText(resolveError))
          .Wrap((proxy ? "resolve proxy " : "resolve ") + peerHost);
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  std::unique_ptr<Connection> connection;
  if (target.tls) {
    if (pool->tlsFailure()) co_return *pool->tlsFailure();
    connection = std::make_unique<Connection>(pool->executor(), pool->tlsContext(), target.key);
  } else {
    connection = std::make_unique<Connection>(pool->executor(), target.key);
  }
  auto connectDeadline = std::min(deadline, Clock::now() + pool->options().connectTimeout);
  connection->lower().expires_at(connectDeadline);
  auto [connectError, endpoint] = co_await connection->lower().async_connect(endpoints, kAwait);
  if (connectError) co_return Error(causeText(connectError)).Wrap(where);
  connection->lower().socket().set_option(tcp::no_delay(true), ec);
  // For the request's first write attempt (sendNow), which must never block the worker.
  connection->lower().socket().non_blocking(true, ec);
  if (proxy) {
    Result<void> tunnel = co_await openTunnel(*connection, target);
    if (!tunnel) co_return tunnel.error();
  }

  if (target.tls) {
    connection->tls->ExpectHost(target.host);
    pool->PrepareSession(*connection);
    error_code handshakeFailure = co_await connection->tls->Handshake();
    if (handshakeFailure) co_return handshakeError(*connection, handshakeFailure);
  }
  connection->lower().expires_at(deadline);
  co_return connection;
}

// Sends the request and reads the answer's head; retries once on a fresh connection when a
// pooled one turns out dead before the first byte of the answer.
asio::awaitable<Result<H1Stream>> startExchange(std::shared_ptr<H1Pool> pool, HttpRequest request) {
  auto parsedTarget = pool->TargetOf(request);
  if (!parsedTarget) co_return parsedTarget.error();
  if (auto checked = checkHead(request); !checked) co_return checked.error();
  const std::shared_ptr<const Target> held = *parsedTarget;  // kept for the whole exchange
  const Target& target = *held;
  auto deadline =
      Clock::now() + (request.timeout.count() > 0 ? request.timeout : pool->options().timeout);

  auto exchange = pool->NewExchange();
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> connection;
    if (attempt == 0) connection = pool->Take(target.key);
    bool pooled = connection != nullptr;
    if (pooled) {
      connection->lower().expires_at(deadline);
    } else {
      auto fresh = co_await connectFresh(pool, target, deadline);
      if (!fresh) co_return fresh.error();
      connection = std::move(*fresh);
    }

    // The head is written into the worker's scratch buffer and sent from there at once; only what
    // the socket did not take is copied out, since other exchanges use the buffer meanwhile.
    std::string& head = pool->HeadScratch();
    writeRequestHead(request, target, head);
    error_code writeError;
    const std::size_t sent =
        sendNow(*connection, Message{asio::buffer(head), asio::buffer(request.body)}, writeError);
    const bool rest = !writeError && sent < head.size() + request.body.size();
    std::string ownHead;
    if (rest) ownHead = head;
    if (head.capacity() > kPieceSize) std::string().swap(head);  // an unusually large head
    if (rest) {
      const Message message{asio::buffer(ownHead), asio::buffer(request.body)};
      writeError = co_await sendRest(*connection, unsent(message, sent));
    }
    if (writeError) {
      connection->close();
      if (pooled && writeError != beast::error::timeout) continue;
      co_return Error(causeText(writeError)).Wrap("send request");
    }

    std::optional<Parser>& parser = exchange->parser;
    parser.emplace(exchange->headers);
    parser->body_limit(boost::none);
    if (request.method == "HEAD") parser->skip(true);
    // The first head is read here, as readHeader does, without a coroutine of its own.
    error_code readError;
    for (;;) {
      if (std::optional<error_code> done = parseBufferedHead(*connection, *parser)) {
        readError = *done;
        break;
      }
      beast::flat_buffer& buffer = connection->buffer;
      const asio::mutable_buffer into = buffer.prepare(beast::read_size(buffer, kHeadRead));
      error_code ec;
      std::size_t got = 0;
      if (connection->tls) {
        std::tie(ec, got) = co_await connection->tls->ReadSome(into);
      } else {
        auto read = connection->plain->async_read_some(into, kDeferred);
        std::tie(ec, got) = co_await std::move(read);
      }
      buffer.commit(got);
      if (std::optional<error_code> done = headAfterRead(*connection, *parser, ec)) {
        readError = *done;
        break;
      }
    }
    if (readError && pooled && !parser->got_some() && connection->buffer.size() == 0 &&
        closedBeforeAnswer(readError)) {
      connection->close();
      continue;
    }
    // Interim answers (100 Continue and the like) come before the final one on the same bytes.
    while (!readError && parser->status / 100 == 1 && parser->status != 101) {
      parser.emplace(exchange->headers);
      parser->body_limit(boost::none);
      if (request.method == "HEAD") parser->skip(true);
      readError = co_await readHeader(*connection, *parser);
    }
    if (readError) {
      connection->close();
      co_return Error(causeText(readError)).Wrap("read response");
    }

    exchange->status = parser->status;
    exchange->connection = std::move(connection);
    if (exchange->parser->is_done()) exchange->finish();
    co_return detail::StreamMaker::Make(std::move(exchange));
  }
}

}  // namespace

H1Stream::H1Stream(ExchangePtr exchange) : exchange_(std::move(exchange)) {}
H1Stream::H1Stream(H1Stream&&) noexcept = default;
H1Stream& H1Stream::operator=(H1Stream&&) noexcept = default;
H1Stream::~H1Stream() {
  if (exchange_ && exchange_->connection) exchange_->connection->close();
}

int H1Stream::status() const {
  return exchange_ ? exchange_->status : 0;
}

const HttpHeaders& H1Stream::headers() const {
  static const HttpHeaders kNone;
  return exchange_ ? exchange_->headers : kNone;
}

std::string_view H1Stream::Header(std::string_view name) const {
  return FindHeader(headers(), name);
}

void H1Stream::SetReadTimeout(std::chrono::milliseconds wait) {
  if (exchange_) exchange_->readTimeout = wait;
}

void H1Stream::Cancel() {
  if (!exchange_ || exchange_->ended || exchange_->failure) return;
  exchange_->cancelled = true;
  if (exchange_->connection) exchange_->connection->close();
}

std::optional<std::uint64_t> H1Stream::ContentLength() const {
  if (!exchange_ || !exchange_->parser) return std::nullopt;
  auto length = exchange_->parser->content_length();
  if (!length) return std::nullopt;
  return *length;
}

namespace {

// What a Read returns without reading the socket: a failure, the end, or a piece of the body
// parsed from the bytes already buffered; nullopt when it must wait for more. The body's bytes are
// parsed straight into the piece returned, sized to what arrived.
std::optional<Result<std::string>> readBuffered(H1Exchange& exchange, std::size_t most) {
  if (exchange.failure) return *exchange.failure;
  if (exchange.ended) return std::string();
  if (exchange.cancelled) {
    exchange.fail(abortedError());
    return *exchange.failure;
  }
  beast::flat_buffer& buffer = exchange.connection->buffer;
  if (buffer.size() == 0) return std::nullopt;
  std::string piece;
  piece.resize(std::min(most, buffer.size()));  // a body byte costs at least one buffered one
  auto& body = exchange.parser->body;
  body.data = piece.data();
  body.size = piece.size();
  // One element (a chunk's size line, a run of body bytes) per call, and no further once the
  // piece is full: what lies beyond it stays unparsed, as if unread.
  error_code ec;
  while (buffer.size() > 0 && body.size > 0 && !exchange.parser->is_done()) {
    std::size_t used = exchange.parser->put(buffer.data(), ec);
    buffer.consume(used);
    if (ec || used == 0) break;
  }
  if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
  if (ec) {
    exchange.fail(Error(causeText(ec)).Wrap("read response body"));
    return *exchange.failure;
  }
  piece.resize(piece.size() - body.size);
  if (exchange.parser->is_done()) exchange.finish();
  if (!piece.empty()) return piece;
  if (exchange.ended) return std::string();
  return std::nullopt;
}

std::size_t pieceLimit(std::size_t maxBytes) {
  return std::clamp<std::size_t>(maxBytes, 1, kPieceSize);
}

}  // namespace

asio::awaitable<Result<std::string>> H1Stream::Read(std::size_t maxBytes) {
  if (!exchange_) co_return abortedError();
  const std::size_t most = pieceLimit(maxBytes);
  H1Exchange& exchange = *exchange_;
  // Nothing of a piece's size is held while waiting for the upstream: the socket's bytes land in
  // the connection's buffer.
  for (;;) {
    if (std::optional<Result<std::string>> done = readBuffered(exchange, most)) {
      co_return std::move(*done);
    }
    beast::flat_buffer& buffer = exchange.connection->buffer;
    if (buffer.size() == 0 && buffer.capacity() > kPieceSize) buffer.shrink_to_fit();
    if (exchange.readTimeout.count() > 0) {
      exchange.connection->lower().expires_after(exchange.readTimeout);
    }
    const asio::mutable_buffer into = buffer.prepare(beast::read_size(buffer, kPieceSize));
    error_code ec;
    std::size_t got = 0;
    if (exchange.connection->tls) {
      std::tie(ec, got) = co_await exchange.connection->tls->ReadSome(into);
    } else {
      auto read = exchange.connection->plain->async_read_some(into, kDeferred);
      std::tie(ec, got) = co_await std::move(read);
    }
    if (exchange.cancelled) {
      exchange.fail(abortedError());
      co_return *exchange.failure;
    }
    buffer.commit(got);
    if (ec == asio::error::eof) {
      // The end of the connection ends a body that runs until it; any other is cut short.
      exchange.parser->put_eof(ec);
      if (!ec) {
        exchange.finish();
        co_return std::string();
      }
    }
    if (ec) {
      exchange.fail(Error(causeText(ec)).Wrap("read response body"));
      co_return *exchange.failure;
    }
  }
}

asio::awaitable<Result<std::string>> H1Stream::ReadAll() {
  std::string all;
  for (;;) {
    auto piece = co_await Read();
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return all;
    if (all.empty()) {
      all = std::move(*piece);
    } else {
      all.append(*piece);
    }
  }
}

asio::awaitable<H1Stream::Prefix> H1Stream::ReadAtMost(std::size_t limit) {
  Prefix prefix;
  // With a declared length over the limit, the first `limit` bytes are all that is wanted; without
  // one, a byte past the limit is what shows the body to be longer.
  std::optional<std::uint64_t> declared = ContentLength();
  const bool knownLonger = declared && *declared > limit;
  const std::size_t wanted =
      knownLonger || limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  while (prefix.bytes.size() < wanted) {
    // Most answers are buffered whole with their head: no Read coroutine for them.
    std::optional<Result<std::string>> piece;
    if (exchange_) piece = readBuffered(*exchange_, pieceLimit(wanted - prefix.bytes.size()));
    if (!piece) {
      Result<std::string> read = co_await Read(wanted - prefix.bytes.size());
      piece.emplace(std::move(read));
    }
    if (!*piece) {
      prefix.failure = piece->error();
      co_return prefix;
    }
    if ((*piece)->empty()) co_return prefix;
    if (prefix.bytes.empty()) {
      prefix.bytes = std::move(**piece);  // most answers arrive in one piece
      if (declared) prefix.bytes.reserve(std::min<std::uint64_t>(*declared, limit));
    } else {
      prefix.bytes.append(**piece);
    }
  }
  prefix.bytes.resize(limit);  // drops the byte past the limit, if that is what was read
  prefix.truncated = true;
  Cancel();  // the rest stays unread, so the connection cannot serve another exchange
  co_return prefix;
}

H1Client::H1Client(asio::any_io_executor executor, H1ClientOptions options)
    : options_(std::move(options)),
      pool_(std::make_shared<detail::H1Pool>(std::move(executor), options_)) {}

H1Client::~H1Client() {
  pool_->Shutdown();
}

Result<void> H1Client::Check(const HttpRequest& request) {
  if (auto target = pool_->TargetOf(request); !target) return target.error();
  return checkHead(request);
}

std::size_t H1Client::IdleConnections() const {
  return pool_->idleCount();
}

std::size_t H1Client::TlsSessions() const {
  return pool_->sessionCount();
}

void H1Client::CloseIdle() {
  pool_->CloseIdle();
}

asio::awaitable<Result<H1Stream>> H1Client::Stream(HttpRequest request) {
  // Not a coroutine itself: the exchange's own is the only frame.
  return startExchange(pool_, std::move(request));
}

asio::awaitable<Result<HttpResponse>> H1Client::Do(HttpRequest request) {
  auto started = co_await startExchange(pool_, std::move(request));
  if (!started) co_return started.error();
  H1Stream stream(std::move(*started));
  auto body = co_await stream.ReadAll();
  if (!body) co_return body.error();
  HttpResponse response;
  response.status = stream.status();
  response.headers = std::move(stream.exchange_->headers);
  response.body = std::move(*body);
  co_return response;
}

}  // namespace zg::upstream
