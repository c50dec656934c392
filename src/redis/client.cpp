#include "redis/client.h"

#include <hiredis/hiredis.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/hex.h"
#include "common/log.h"
#include "common/text.h"
#include "upstream/tls_stream.h"

namespace zg::redis {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// URLs and scripts

Result<Endpoint> ParseURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("redis url: not a valid URL");
  const boost::urls::url_view u = *parsed;
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if (scheme != "redis" && scheme != "rediss")
    return Error("redis url: the scheme must be redis or rediss");
  if (!u.has_authority() || u.encoded_host().empty()) return Error("redis url: no host");
  if (u.has_query() || u.has_fragment())
    return Error("redis url: a query or fragment is not supported");

  Endpoint e;
  e.tls = scheme == "rediss";
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      e.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      e.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      e.host = u.host();
      break;
    default:
      return Error("redis url: unsupported host");
  }
  if (u.has_port()) {
    const auto p = u.port();
    if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), ::isdigit))
      return Error("redis url: bad port");
    const int port = std::stoi(std::string(p));
    if (port < 1 || port > 65535) return Error("redis url: port out of range");
    e.port = static_cast<std::uint16_t>(port);
  }
  if (u.has_userinfo()) {
    if (!u.has_password()) return Error("redis url: a user without a password");
    e.user = u.user();
    e.password = u.password();
    if (e.password.empty()) return Error("redis url: empty password");
  }
  const auto path = u.encoded_path();
  if (!path.empty() && path != "/") {
    const auto db = path.substr(1);
    if (path[0] != '/' || db.size() > 6 || !std::all_of(db.begin(), db.end(), ::isdigit))
      return Error("redis url: the path must be a database number");
    e.db = std::stoi(std::string(db));
  }
  return e;
}

std::string RedactURL(std::string_view url) {
  std::string out(url);
  const auto scheme = out.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  // The last '@' ends the userinfo even when the password holds an unencoded '/' or '@'.
  const auto at = out.rfind('@');
  if (at == std::string::npos || at < start) return out;
  const auto colon = out.find(':', start);
  if (colon == std::string::npos || colon > at) return out;
  out.replace(colon + 1, at - colon - 1, "***");
  return out;
}

Script::Script(std::string b) : body(std::move(b)) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha1(), nullptr);
  sha1 = HexOf(md, len);
}

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// The most one read takes from the connection, and the largest send buffer kept between sends.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kKeepCapacity = 16 * 1024;

// ---------------------------------------------------------------------------------------------
// TLS contexts

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using TlsContext = std::shared_ptr<SSL_CTX>;

// OpenSSL's reason for the call that just failed: the first error it queued, the root cause (the
// system's, such as a file that is not there, in the system's words).
std::string OpenSslCause() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (ERR_SYSTEM_ERROR(code))
    return LowerFirst(std::error_code(ERR_GET_REASON(code), std::system_category()).message());
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return LowerFirst(reason != nullptr ? reason : "unknown error");
}

// A client context that verifies the server against `files.caFile` (else the system's CAs) and
// presents the client certificate when one is given.
Result<TlsContext> NewTlsContext(const TlsFiles& files) {
  ERR_clear_error();
  TlsContext context(SSL_CTX_new(TLS_client_method()), ContextFree{});
  if (!context) return Error("tls context: " + OpenSslCause());
  SSL_CTX* c = context.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // Replies are read while commands are written; a renegotiation would need both at once
  // (tls_stream.h).
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // An encrypted key fails to load instead of asking for a pass phrase on the terminal.
  SSL_CTX_set_default_passwd_cb(c, [](char*, int, int, void*) { return 0; });
  if (files.caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(c) != 1)
      return Error("load the system's CAs: " + OpenSslCause());
  } else if (SSL_CTX_load_verify_locations(c, files.caFile.c_str(), nullptr) != 1) {
    return Error("load ca file " + files.caFile + ": " + OpenSslCause());
  }
  if (files.certFile.empty()) {
    if (!files.keyFile.empty())
      return Error("load key file " + files.keyFile + ": no certificate file for it");
    return context;
  }
  if (SSL_CTX_use_certificate_chain_file(c, files.certFile.c_str()) != 1)
    return Error("load certificate file " + files.certFile + ": " + OpenSslCause());
  const std::string& key = files.keyFile.empty() ? files.certFile : files.keyFile;
  if (SSL_CTX_use_PrivateKey_file(c, key.c_str(), SSL_FILETYPE_PEM) != 1)
    return Error("load key file " + key + ": " + OpenSslCause());
  if (SSL_CTX_check_private_key(c) != 1)
    return Error("load key file " + key + ": it does not match the certificate");
  return context;
}

// ---------------------------------------------------------------------------------------------
// Commands and replies

// RESP: an array of bulk strings.
void AppendCommand(std::string& out, const std::vector<std::string>& args) {
  out.append("*").append(std::to_string(args.size())).append("\r\n");
  for (const auto& a : args) {
    out.append("$").append(std::to_string(a.size())).append("\r\n");
    out.append(a).append("\r\n");
  }
}

struct ReplyFree {
  void operator()(void* reply) const { freeReplyObject(reply); }
};

// A Redis error anywhere in the reply (also inside an array, as EXEC gives) is the command's error.
Result<Reply> Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_ERROR:
      return Error("redis: " + std::string(r->str, r->len));
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) {
        auto e = Convert(r->element[i]);
        if (!e) return e.error();
        out.elements.push_back(std::move(e).value());
      }
      break;
    default:  // REDIS_REPLY_NIL
      break;
  }
  return out;
}

Error Transport(std::string text) {
  return Error("redis: " + std::move(text), ErrorKind::kTransport);
}

// One waiting command. The timer is its timeout and its wake-up: the reply cancels it, which
// queues the coroutine's resumption on its executor instead of resuming it inline.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<Result<Reply>> result;
  bool done = false;
};

// A script sent without waiting for its reply.
struct DetachedData {
  std::vector<std::string> cmd;  // EVALSHA sha numkeys keys... args...
  const Script* script;
  std::string what;
  bool retried = false;
};

// What a command that went out waits for; its reply, or the loss of the connection, comes
// exactly once.
struct Pending {
  enum class Kind { kCommand, kHandshake, kDetached };
  Kind kind = Kind::kCommand;
  std::shared_ptr<Waiter> waiter;          // kCommand
  bool last = false;                       // kHandshake: its reply marks the connection up
  std::unique_ptr<DetachedData> detached;  // kDetached

  static Pending Command(std::shared_ptr<Waiter> waiter) {
    Pending p;
    p.waiter = std::move(waiter);
    return p;
  }
  static Pending Handshake(bool last) {
    Pending p;
    p.kind = Kind::kHandshake;
    p.last = last;
    return p;
  }
  static Pending Detached(std::unique_ptr<DetachedData> detached) {
    Pending p;
    p.kind = Kind::kDetached;
    p.detached = std::move(detached);
    return p;
  }
};

// ---------------------------------------------------------------------------------------------
// One connection

// The bytes of one connection: plain TCP, or TLS over it. Nothing above this tells them apart.
class Wire {
 public:
  Wire(const asio::any_io_executor& ex, SSL_CTX* tls) {
    if (tls == nullptr) {
      plain_.emplace(ex);
      return;
    }
    tls_.emplace(ex, tls);
    // Busy for its whole life, unlike an upstream stream: OpenSSL's record buffers stay.
    if (SSL* ssl = tls_->native_handle()) SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  }

  beast::tcp_stream& Lower() { return tls_ ? tls_->next_layer() : *plain_; }
  upstream::TlsStream* Tls() { return tls_ ? &*tls_ : nullptr; }

  // Plain bytes go through the socket itself: the stream's bookkeeping for time-outs, which the
  // client keeps itself, was a tenth of the instructions of a command.
  asio::awaitable<std::tuple<error_code, std::size_t>> ReadSome(asio::mutable_buffer into) {
    if (tls_) co_return co_await tls_->ReadSome(into);
    co_return co_await plain_->socket().async_read_some(into, kAwait);
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer data) {
    if (tls_) co_return co_await tls_->Write(std::span(&data, 1));
    co_return co_await asio::async_write(plain_->socket(), data, kAwait);
  }
  // Ends the operations under way (they fail with operation_aborted).
  void Close() {
    error_code ignored;
    Lower().socket().close(ignored);
  }

 private:
  std::optional<beast::tcp_stream> plain_;
  std::optional<upstream::TlsStream> tls_;
};

class Conn;

// One connection to the server, from its connect to its drop. The coroutines that connect, read
// and write it hold it; `dead` tells them it was dropped.
struct Link : std::enable_shared_from_this<Link> {
  Link(const asio::any_io_executor& ex, SSL_CTX* tls, std::weak_ptr<Conn> owner)
      : wire(ex, tls), wake(ex), reader(redisReaderCreate()), conn(std::move(owner)) {}
  ~Link() {
    if (reader != nullptr) redisReaderFree(reader);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Wire wire;
  asio::steady_timer wake;  // the writer waits on it while nothing is to be sent
  redisReader* reader;      // hiredis's reply parser
  std::weak_ptr<Conn> conn;
  std::string out;              // commands not yet handed to the writer
  std::deque<Pending> waiting;  // one for each command sent, oldest first
  bool writerWaits = false;
  bool up = false;     // the handshake finished
  bool dead = false;   // dropped: the socket is closed and every waiting command failed
  std::string reason;  // why it was dropped; the error of the commands still waiting on it
  std::string target;  // "address:port" for errors
  // Scripts sent whole on this connection, so the server has them: a detached EVALSHA of one
  // of them cannot come back NOSCRIPT and be sent again after commands that followed it.
  std::unordered_set<std::string> loaded;
};

// Queues a command on a live link; the writer sends it once this turn of the loop is over, with
// whatever else the turn queued. `args` is read before `pending` is taken.
void Send(Link& l, const std::vector<std::string>& args, Pending&& pending) {
  AppendCommand(l.out, args);
  l.waiting.push_back(std::move(pending));
  if (l.writerWaits) {
    l.writerWaits = false;
    l.wake.cancel();
  }
}

void Drop(Link& l, std::string reason);
void Deliver(Link& l, Pending& p, const redisReply* r);

// The error of a connection whose read or write failed.
std::string LostText(const Link& l, const error_code& ec) {
  const std::string cause = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                                ? "closed by the server"
                                : ec.message();
  return (l.up ? "connection lost: " : "connect " + l.target + ": ") + cause;
}

asio::awaitable<void> WriteCommands(std::shared_ptr<Link> l) {
  std::string sending;
  while (!l->dead) {
    if (l->out.empty()) {
      l->writerWaits = true;
      l->wake.expires_at(asio::steady_timer::time_point::max());
      co_await l->wake.async_wait(kAwait);
      continue;
    }
    sending.swap(l->out);  // commands queued while this is sent gather in out
    auto [ec, written] = co_await l->wire.Write(asio::buffer(sending));
    if (l->dead) co_return;
    if (ec) {
      Drop(*l, LostText(*l, ec));
      co_return;
    }
    sending.clear();
    if (sending.capacity() > kKeepCapacity) std::string().swap(sending);
  }
}

asio::awaitable<void> ReadReplies(std::shared_ptr<Link> l) {
  std::array<char, kReadSize> buffer;
  while (!l->dead) {
    auto [ec, got] = co_await l->wire.ReadSome(asio::buffer(buffer));
    if (l->dead) co_return;
    if (ec) {
      Drop(*l, LostText(*l, ec));
      co_return;
    }
    if (redisReaderFeed(l->reader, buffer.data(), got) != REDIS_OK) {
      Drop(*l, "connection lost: out of memory");
      co_return;
    }
    for (;;) {
      void* parsed = nullptr;
      if (redisReaderGetReply(l->reader, &parsed) != REDIS_OK) {
        Drop(*l, std::string("connection lost: ") + l->reader->errstr);
        co_return;
      }
      if (parsed == nullptr) break;
      std::unique_ptr<void, ReplyFree> reply(parsed);
      if (l->waiting.empty()) {
        Drop(*l, "connection lost: a reply to no command");
        co_return;
      }
      Pending p = std::move(l->waiting.front());
      l->waiting.pop_front();
      Deliver(*l, p, static_cast<const redisReply*>(parsed));
      if (l->dead) co_return;
    }
  }
}

// Connects `l` to the first of `at` that takes it, makes the TLS handshake when it has one, sends
// the handshake commands, then reads replies until the link is dropped.
asio::awaitable<void> Open(std::shared_ptr<Link> l, std::vector<tcp::endpoint> at, std::string host,
                           std::vector<std::vector<std::string>> handshake) {
  auto [connectError, endpoint] = co_await l->wire.Lower().async_connect(at, kAwait);
  if (l->dead) co_return;
  if (connectError) {
    Drop(*l, "connect " + l->target + ": " + connectError.message());
    co_return;
  }
  const auto address = endpoint.address();
  l->target = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
              std::to_string(endpoint.port());
  error_code ignored;
  l->wire.Lower().socket().set_option(tcp::no_delay(true), ignored);
  if (upstream::TlsStream* tls = l->wire.Tls()) {
    tls->ExpectHost(host);
    const error_code failed = co_await tls->Handshake();
    if (l->dead) co_return;
    if (failed) {
      const std::string refused = tls->VerifyFailure();
      Drop(*l, "connect " + l->target +
                   ": tls handshake: " + (refused.empty() ? failed.message() : refused));
      co_return;
    }
  }
  if (l->reader == nullptr) {
    Drop(*l, "connect " + l->target + ": out of memory");
    co_return;
  }
  for (std::size_t i = 0; i < handshake.size(); ++i) {
    Send(*l, handshake[i], Pending::Handshake(i + 1 == handshake.size()));
  }
  asio::co_spawn(l->wake.get_executor(), WriteCommands(l), asio::detached);
  co_await ReadReplies(std::move(l));
}

// ---------------------------------------------------------------------------------------------
// The connection of one executor, made again after every failure

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::any_io_executor ex, const Endpoint& ep, const Options& opt, TlsContext tls,
       std::string tlsFailure)
      : ex_(std::move(ex)),
        ctx_(&asio::query(ex_, asio::execution::context)),
        ep_(ep),
        opt_(opt),
        tls_(std::move(tls)),
        tlsFailure_(std::move(tlsFailure)),
        resolver_(ex_),
        connectTimer_(ex_),
        retryTimer_(ex_),
        backoff_(opt.reconnectMin) {}

  ~Conn() { Close(); }

  const asio::any_io_executor& Executor() const { return ex_; }
  asio::execution_context* Context() const { return ctx_; }
  // The io_context under the executor (also through a strand), when that is what it is.
  const asio::io_context* IoContext() const {
    using Plain = asio::io_context::executor_type;
    if (const auto* e = ex_.target<Plain>()) return &e->context();
    if (const auto* s = ex_.target<asio::strand<Plain>>())
      return &s->get_inner_executor().context();
    return nullptr;
  }
  bool Up() const { return up_.load(std::memory_order_acquire); }
  bool OnThisThread() const {
    return thread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // The link to send on, or the error to fail with at once. Only on the executor's thread.
  Result<std::shared_ptr<Link>> Ready() const {
    if (stopped_) return Transport("client stopped");
    if (!Up() || !link_ || link_->dead)
      return Transport(lastError_.empty() ? "not connected" : lastError_);
    return link_;
  }

  void Start() {
    thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (stopped_) return;
    if (!tlsFailure_.empty()) {
      Failed("connect " + ep_.host + ":" + std::to_string(ep_.port) + ": " + tlsFailure_);
      return;
    }
    const auto id = ++attempt_;
    std::weak_ptr<Conn> self = weak_from_this();
    connectTimer_.expires_after(opt_.connectTimeout);
    connectTimer_.async_wait([self, id](error_code ec) {
      if (auto c = self.lock(); c && !ec) c->ConnectTimedOut(id);
    });
    resolver_.async_resolve(ep_.host, std::to_string(ep_.port), tcp::resolver::numeric_service,
                            [self, id](error_code ec, tcp::resolver::results_type results) {
                              if (auto c = self.lock()) c->Resolved(id, ec, std::move(results));
                            });
  }

  void Shutdown() {
    if (stopped_) return;
    stopped_ = true;
    up_ = false;
    lastError_ = "client stopped";
    ++attempt_;
    resolver_.cancel();
    connectTimer_.cancel();
    retryTimer_.cancel();
    Close();
  }

  // Posted by Drop: the link is gone; the next one is made after the backoff.
  void LinkClosed(const std::shared_ptr<Link>& l) {
    if (l != link_) return;
    link_.reset();
    if (l->up) backoff_ = opt_.reconnectMin;
    Failed(l->reason);
  }

  // From Drop itself: Connected() turns false at once, and commands sent before the link's end
  // is handled fail with its reason, not a bare "not connected".
  void LinkDown(const Link& l) {
    if (link_.get() != &l) return;
    up_ = false;
    if (!l.reason.empty()) lastError_ = l.reason;
  }

  // The handshake's last reply came: the connection counts as up.
  void MarkUp(Link& l) {
    if (link_.get() != &l || stopped_) return;
    l.up = true;
    lastError_.clear();
    backoff_ = opt_.reconnectMin;
    connectTimer_.cancel();
    up_ = true;
  }

 private:
  void Close() {
    if (link_) {
      auto l = link_;
      Drop(*l, "client stopped");
    }
  }

  void Resolved(std::uint64_t id, error_code ec, tcp::resolver::results_type results) {
    if (stopped_ || id != attempt_) return;
    if (ec || results.empty()) {
      Failed("resolve " + ep_.host + ": " + (ec ? ec.message() : "no address"));
      return;
    }
    std::vector<tcp::endpoint> at;
    for (const auto& entry : results) at.push_back(entry.endpoint());
    const auto address = at.front().address();
    auto l = std::make_shared<Link>(ex_, tls_.get(), weak_from_this());
    l->target = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
                std::to_string(ep_.port);
    link_ = l;

    // AUTH and SELECT go out with the connection; a PING after them marks it up.
    std::vector<std::vector<std::string>> handshake;
    if (!ep_.password.empty()) {
      if (ep_.user.empty())
        handshake.push_back({"AUTH", ep_.password});
      else
        handshake.push_back({"AUTH", ep_.user, ep_.password});
    }
    if (ep_.db != 0) handshake.push_back({"SELECT", std::to_string(ep_.db)});
    handshake.push_back({"PING"});
    asio::co_spawn(ex_, Open(std::move(l), std::move(at), ep_.host, std::move(handshake)),
                   asio::detached);
  }

  void ConnectTimedOut(std::uint64_t id) {
    if (stopped_ || id != attempt_ || Up()) return;
    const std::string why = "connect " + ep_.host + ":" + std::to_string(ep_.port) + ": timed out";
    if (link_) {
      auto l = link_;
      Drop(*l, why);  // LinkClosed follows
    } else {
      ++attempt_;
      resolver_.cancel();
      Failed(why);
    }
  }

  void Failed(std::string why) {
    lastError_ = std::move(why);
    up_ = false;
    connectTimer_.cancel();
    if (stopped_) return;
    retryTimer_.expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, std::max(opt_.reconnectMax, opt_.reconnectMin));
    retryTimer_.async_wait([self = weak_from_this()](error_code ec) {
      if (auto c = self.lock(); c && !ec) c->Start();
    });
  }

  asio::any_io_executor ex_;
  asio::execution_context* ctx_;
  Endpoint ep_;
  Options opt_;
  TlsContext tls_;          // null for plain connections
  std::string tlsFailure_;  // why the TLS files could not be loaded
  tcp::resolver resolver_;
  asio::steady_timer connectTimer_;
  asio::steady_timer retryTimer_;
  std::chrono::milliseconds backoff_;
  std::uint64_t attempt_ = 0;
  std::atomic<bool> up_{false};
  bool stopped_ = false;
  std::string lastError_ = "not connected";
  std::atomic<std::thread::id> thread_{};  // the thread running the executor, once it started
  std::shared_ptr<Link> link_;
};

// Closes the connection now and fails every command still waiting on it with `reason`; the
// connection is made again after the backoff. On the link's executor (or with its loop stopped).
void Drop(Link& l, std::string reason) {
  if (l.dead) return;
  l.dead = true;
  l.reason = std::move(reason);
  l.wire.Close();
  if (l.writerWaits) {
    l.writerWaits = false;
    l.wake.cancel();
  }
  auto conn = l.conn.lock();  // none while the connection itself is being destroyed
  if (conn) conn->LinkDown(l);
  std::deque<Pending> waiting = std::move(l.waiting);
  l.waiting.clear();
  for (Pending& p : waiting) Deliver(l, p, nullptr);
  // Not inline: the caller may be the connection, in the middle of using its link.
  if (conn) {
    asio::post(conn->Executor(), [c = l.conn, link = l.shared_from_this()] {
      if (auto owner = c.lock()) owner->LinkClosed(link);
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Replies to the commands nobody waits for

void HandshakeReply(Link& l, bool last, const redisReply* r) {
  if (r == nullptr || l.dead) return;  // Drop already reported the loss
  if (r->type == REDIS_REPLY_ERROR) {
    Drop(l, "connect " + l.target + ": " + std::string(r->str, r->len));
    return;
  }
  if (last) {
    if (auto c = l.conn.lock()) c->MarkUp(l);
  }
}

void DetachedReply(Link& l, std::unique_ptr<DetachedData> d, const redisReply* r) {
  if (r == nullptr) return;  // the connection went away; the caller's state expires by itself
  if (r->type != REDIS_REPLY_ERROR) return;
  std::string_view text(r->str, r->len);
  if (!d->retried && text.starts_with("NOSCRIPT")) {
    // The server's scripts were flushed: sent whole again, this once out of order.
    l.loaded.clear();
    d->retried = true;
    d->cmd[0] = "EVAL";
    d->cmd[1] = d->script->body;
    if (l.dead) return;
    const std::vector<std::string>& cmd = d->cmd;
    Send(l, cmd, Pending::Detached(std::move(d)));
    return;
  }
  LogLine("redis: " + d->what + ": " + std::string(text));
}

void Deliver(Link& l, Pending& p, const redisReply* r) {
  switch (p.kind) {
    case Pending::Kind::kCommand: {
      Waiter& w = *p.waiter;
      if (w.done) return;
      w.done = true;
      w.result = r != nullptr ? Convert(r) : Transport(l.reason);
      w.timer.cancel();
      return;
    }
    case Pending::Kind::kHandshake:
      HandshakeReply(l, p.last, r);
      return;
    case Pending::Kind::kDetached:
      DetachedReply(l, std::move(p.detached), r);
      return;
  }
}

// On the connection's own thread. While it is down the command is dropped.
void SendDetached(Conn& conn, std::unique_ptr<DetachedData> d) {
  auto ready = conn.Ready();
  if (!ready) return;
  Link& link = **ready;
  if (link.loaded.insert(d->script->sha1).second) {
    d->cmd[0] = "EVAL";
    d->cmd[1] = d->script->body;
    d->retried = true;
  }
  const std::vector<std::string>& cmd = d->cmd;
  Send(link, cmd, Pending::Detached(std::move(d)));
}

// ---------------------------------------------------------------------------------------------
// The client

class ClientImpl final : public Client {
 public:
  ClientImpl(const Endpoint& ep, std::vector<asio::any_io_executor> executors, Options opt)
      : opt_(opt) {
    TlsContext tls;
    std::string tlsFailure;
    if (ep.tls) {
      if (auto made = NewTlsContext(opt.tls)) {
        tls = std::move(*made);
      } else {
        tlsFailure = made.error().text;
      }
    }
    for (auto& ex : executors)
      conns_.push_back(std::make_shared<Conn>(std::move(ex), ep, opt, tls, tlsFailure));
  }
  // A connection whose loop still runs ends on its own thread; the others (their loops stopped)
  // end here, each closing its socket.
  ~ClientImpl() override {
    for (auto& c : conns_) {
      if (const auto* ioc = c->IoContext(); ioc != nullptr && !ioc->stopped())
        asio::post(c->Executor(), [c] { c->Shutdown(); });
    }
  }

  void Begin() {
    for (auto& c : conns_) {
      asio::post(c->Executor(), [w = std::weak_ptr<Conn>(c)] {
        if (auto conn = w.lock()) conn->Start();
      });
    }
  }

  asio::awaitable<Result<Reply>> Command(std::vector<std::string> args) override {
    auto ex = co_await asio::this_coro::executor;
    if (stopped_.load()) co_return Transport("client stopped");
    auto* ctx = &asio::query(ex, asio::execution::context);
    Conn* conn = nullptr;
    for (auto& c : conns_) {
      if (c->Context() == ctx) conn = c.get();
    }
    if (conn == nullptr) co_return Error("redis: not on a client executor");
    if (args.empty()) co_return Error("redis: empty command");
    auto ready = conn->Ready();
    if (!ready) co_return ready.error();
    std::shared_ptr<Link> link = std::move(ready).value();

    auto waiter = std::make_shared<Waiter>(ex);
    Send(*link, args, Pending::Command(waiter));
    waiter->timer.expires_after(opt_.commandTimeout);
    error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!waiter->result) {
      // No reply in time: a stalled server must not hold the next commands either.
      waiter->done = true;
      Drop(*link, "connection lost: a command timed out");
      co_return Transport("timed out");
    }
    co_return std::move(*waiter->result);
  }

  asio::awaitable<Result<Reply>> Eval(const Script& script, std::vector<std::string> keys,
                                      std::vector<std::string> args) override {
    std::vector<std::string> cmd;
    cmd.reserve(3 + keys.size() + args.size());
    cmd.push_back("EVALSHA");
    cmd.push_back(script.sha1);
    cmd.push_back(std::to_string(keys.size()));
    for (auto& k : keys) cmd.push_back(std::move(k));
    for (auto& a : args) cmd.push_back(std::move(a));
    auto r = co_await Command(cmd);
    if (r || !r.error().text.starts_with("redis: NOSCRIPT")) co_return r;
    cmd[0] = "EVAL";
    cmd[1] = script.body;
    co_return co_await Command(std::move(cmd));
  }

  void EvalDetached(const Script& script, std::vector<std::string> keys,
                    std::vector<std::string> args, std::string_view what) override {
    if (stopped_.load() || conns_.empty()) return;
    auto d = std::make_unique<DetachedData>();
    d->cmd.reserve(3 + keys.size() + args.size());
    d->cmd.push_back("EVALSHA");
    d->cmd.push_back(script.sha1);
    d->cmd.push_back(std::to_string(keys.size()));
    for (auto& k : keys) d->cmd.push_back(std::move(k));
    for (auto& a : args) d->cmd.push_back(std::move(a));
    d->script = &script;
    d->what = what;
    for (auto& c : conns_) {
      if (c->OnThisThread()) {
        SendDetached(*c, std::move(d));
        return;
      }
    }
    asio::post(conns_.front()->Executor(),
               [w = std::weak_ptr<Conn>(conns_.front()), d = std::move(d)]() mutable {
                 if (auto conn = w.lock()) SendDetached(*conn, std::move(d));
               });
  }

  bool Connected() const override {
    if (stopped_.load()) return false;
    return std::all_of(conns_.begin(), conns_.end(), [](const auto& c) { return c->Up(); });
  }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    for (auto& c : conns_) {
      asio::post(c->Executor(), [w = std::weak_ptr<Conn>(c)] {
        if (auto conn = w.lock()) conn->Shutdown();
      });
    }
  }

 private:
  Options opt_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

Result<void> CheckTlsFiles(const TlsFiles& files) {
  auto made = NewTlsContext(files);
  if (!made) return made.error();
  return {};
}

std::shared_ptr<Client> Client::New(Endpoint endpoint,
                                    std::vector<boost::asio::any_io_executor> executors,
                                    Options options) {
  auto client = std::make_shared<ClientImpl>(endpoint, std::move(executors), options);
  client->Begin();
  return client;
}

}  // namespace zg::redis
