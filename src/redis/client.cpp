#include "redis/client.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "common/hex.h"
#include "common/log.h"

namespace zg::redis {

namespace asio = boost::asio;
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
  if (scheme == "rediss") return Error("redis url: TLS (rediss) is not supported");
  if (scheme != "redis") return Error("redis url: the scheme must be redis");
  if (!u.has_authority() || u.encoded_host().empty()) return Error("redis url: no host");
  if (u.has_query() || u.has_fragment())
    return Error("redis url: a query or fragment is not supported");

  Endpoint e;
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

// ---------------------------------------------------------------------------------------------
// Replies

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

bool SendArgv(redisAsyncContext* ac, redisCallbackFn* fn, void* priv,
              const std::vector<std::string>& cmd) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(cmd.size());
  lens.reserve(cmd.size());
  for (const auto& a : cmd) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return redisAsyncCommandArgv(ac, fn, priv, static_cast<int>(argv.size()), argv.data(),
                               lens.data()) == REDIS_OK;
}

// ---------------------------------------------------------------------------------------------
// One hiredis connection and its Asio adapter

class Conn;

// The life of one redisAsyncContext. hiredis frees the context after the cleanup hook; `ac` is
// nulled there, and every Asio completion checks it before touching the context.
struct Link : std::enable_shared_from_this<Link> {
  Link(const asio::any_io_executor& ex, redisAsyncContext* c, std::weak_ptr<Conn> owner)
      : ac(c), sd(ex), conn(std::move(owner)) {}

  redisAsyncContext* ac;
  asio::posix::stream_descriptor sd;  // does not own ac->c.fd: released before hiredis closes it
  std::weak_ptr<Conn> conn;
  bool wantRead = false, wantWrite = false;
  bool readArmed = false, writeArmed = false;
  bool up = false;      // the handshake finished
  bool failed = false;  // a handshake command failed; the link is being dropped
  std::string reason;   // why we dropped it; the error of the commands still waiting on it
  std::string target;   // "host:port" for errors
  // Scripts sent whole on this connection, so the server has them: a detached EVALSHA of one
  // of them cannot come back NOSCRIPT and be sent again after commands that followed it.
  std::unordered_set<std::string> loaded;
};

void Arm(const std::shared_ptr<Link>& l, bool write) {
  bool& armed = write ? l->writeArmed : l->readArmed;
  const bool want = write ? l->wantWrite : l->wantRead;
  if (armed || !want || l->ac == nullptr) return;
  armed = true;
  l->sd.async_wait(write ? asio::posix::stream_descriptor::wait_write
                         : asio::posix::stream_descriptor::wait_read,
                   [l, write](error_code ec) {
                     (write ? l->writeArmed : l->readArmed) = false;
                     if (l->ac == nullptr || ec == asio::error::operation_aborted) return;
                     if (!(write ? l->wantWrite : l->wantRead)) return;
                     if (write)
                       redisAsyncHandleWrite(l->ac);
                     else
                       redisAsyncHandleRead(l->ac);
                     Arm(l, write);  // a no-op when the context is gone
                   });
}

void AddRead(void* p) {
  auto* l = static_cast<Link*>(p);
  l->wantRead = true;
  Arm(l->shared_from_this(), false);
}
void DelRead(void* p) {
  static_cast<Link*>(p)->wantRead = false;
}
void AddWrite(void* p) {
  auto* l = static_cast<Link*>(p);
  l->wantWrite = true;
  Arm(l->shared_from_this(), true);
}
void DelWrite(void* p) {
  static_cast<Link*>(p)->wantWrite = false;
}
void Cleanup(void* p);  // below Conn

// Frees the context now: waiting commands get their error, then the cleanup hook runs. Never from
// inside a hiredis callback; the caller holds a reference to the link.
void Drop(Link& l, std::string reason) {
  if (l.ac == nullptr) return;
  if (l.reason.empty()) l.reason = std::move(reason);
  redisAsyncFree(l.ac);
}

// The error of a command whose context went away before its reply.
std::string LostText(const redisAsyncContext* ac) {
  const auto* l = static_cast<const Link*>(ac->data);
  if (!l->reason.empty()) return l->reason;
  if (ac->err != 0 && ac->errstr != nullptr) return std::string("connection lost: ") + ac->errstr;
  return "connection lost";
}

// One waiting command. The timer is its timeout and its wake-up: the reply callback cancels it,
// which queues the coroutine's resumption on its executor instead of resuming it inline.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<Result<Reply>> result;
  bool done = false;
};

struct CommandData {
  std::shared_ptr<Waiter> waiter;
};

// hiredis calls this exactly once for each command: with its reply, or with NULL when the context
// goes away first.
void OnReply(redisAsyncContext* ac, void* r, void* priv) {
  std::unique_ptr<CommandData> d(static_cast<CommandData*>(priv));
  Waiter& w = *d->waiter;
  if (w.done) return;
  w.done = true;
  if (r == nullptr)
    w.result = Transport(LostText(ac));
  else
    w.result = Convert(static_cast<const redisReply*>(r));
  w.timer.cancel();
}

// ---------------------------------------------------------------------------------------------
// The connection of one executor, made again after every failure

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::any_io_executor ex, const Endpoint& ep, const Options& opt)
      : ex_(std::move(ex)),
        ctx_(&asio::query(ex_, asio::execution::context)),
        ep_(ep),
        opt_(opt),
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
    if (!Up() || !link_ || link_->ac == nullptr)
      return Transport(lastError_.empty() ? "not connected" : lastError_);
    return link_;
  }

  void Start() {
    thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (stopped_) return;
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

  // From the cleanup hook (posted): the context is gone.
  void LinkClosed(const std::shared_ptr<Link>& l, std::string why) {
    if (l != link_) return;
    link_.reset();
    if (l->up) backoff_ = opt_.reconnectMin;
    Failed(std::move(why));
  }

  // From the cleanup hook itself: Connected() turns false at once.
  void LinkDown(const Link& l) {
    if (link_.get() == &l) up_ = false;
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
    if (link_ && link_->ac != nullptr) {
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
    const auto address = results.begin()->endpoint().address();
    const std::string target =
        (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
        std::to_string(ep_.port);
    // A numeric address: hiredis's getaddrinfo does not block on it.
    redisAsyncContext* ac = redisAsyncConnect(address.to_string().c_str(), ep_.port);
    if (ac == nullptr) {
      Failed("connect " + target + ": out of memory");
      return;
    }
    if (ac->err != 0) {
      std::string why = "connect " + target + ": " + ac->errstr;
      redisAsyncFree(ac);
      Failed(std::move(why));
      return;
    }
    auto l = std::make_shared<Link>(ex_, ac, weak_from_this());
    l->target = target;
    error_code aec;
    l->sd.assign(ac->c.fd, aec);
    if (aec) {
      redisAsyncFree(ac);
      Failed("connect " + target + ": " + aec.message());
      return;
    }
    link_ = l;
    ac->data = l.get();
    ac->ev.data = l.get();
    ac->ev.addRead = AddRead;
    ac->ev.delRead = DelRead;
    ac->ev.addWrite = AddWrite;
    ac->ev.delWrite = DelWrite;
    ac->ev.cleanup = Cleanup;
    redisAsyncSetConnectCallback(ac, [](const redisAsyncContext*, int) {});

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
    for (std::size_t i = 0; i < handshake.size(); ++i) {
      const bool last = i + 1 == handshake.size();
      SendArgv(ac, OnHandshake, reinterpret_cast<void*>(last ? 1 : 0), handshake[i]);
    }
  }

  static void OnHandshake(redisAsyncContext* ac, void* r, void* priv) {
    auto* l = static_cast<Link*>(ac->data);
    if (r == nullptr || l->failed) return;  // the cleanup hook reports the loss
    const auto* reply = static_cast<const redisReply*>(r);
    if (reply->type == REDIS_REPLY_ERROR) {
      l->failed = true;
      std::string why = "connect " + l->target + ": " + std::string(reply->str, reply->len);
      asio::post(l->sd.get_executor(), [w = l->weak_from_this(), why = std::move(why)]() mutable {
        if (auto link = w.lock()) Drop(*link, std::move(why));
      });
      return;
    }
    if (priv != nullptr) {
      if (auto c = l->conn.lock()) c->MarkUp(*l);
    }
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

void Cleanup(void* p) {
  auto* l = static_cast<Link*>(p);
  std::string why = l->reason;
  if (why.empty()) {
    const redisAsyncContext* ac = l->ac;
    const bool connected = ac != nullptr && (ac->c.flags & REDIS_CONNECTED) != 0;
    const std::string detail =
        ac != nullptr && ac->err != 0 && ac->errstr != nullptr ? ac->errstr : "closed";
    why = (connected ? "connection lost: " : "connect " + l->target + ": ") + detail;
  }
  if (auto c = l->conn.lock()) c->LinkDown(*l);
  l->wantRead = l->wantWrite = false;
  l->sd.release();  // cancels the waits; hiredis closes the descriptor next
  l->ac = nullptr;
  // Not inline: the connection may hold the last reference to this link.
  asio::post(l->sd.get_executor(),
             [c = l->conn, w = l->weak_from_this(), why = std::move(why)]() mutable {
               auto conn = c.lock();
               auto link = w.lock();
               if (conn && link) conn->LinkClosed(link, std::move(why));
             });
}

// ---------------------------------------------------------------------------------------------
// Commands nobody waits for

struct DetachedData {
  std::vector<std::string> cmd;  // EVALSHA sha numkeys keys... args...
  const Script* script;
  std::string what;
  bool retried = false;
};

void OnDetachedReply(redisAsyncContext* ac, void* r, void* priv) {
  std::unique_ptr<DetachedData> d(static_cast<DetachedData*>(priv));
  if (r == nullptr) return;  // the connection went away; the caller's state expires by itself
  const auto* reply = static_cast<const redisReply*>(r);
  if (reply->type != REDIS_REPLY_ERROR) return;
  std::string_view text(reply->str, reply->len);
  if (!d->retried && text.starts_with("NOSCRIPT")) {
    // The server's scripts were flushed: sent whole again, this once out of order.
    if (auto* link = static_cast<Link*>(ac->data)) link->loaded.clear();
    d->retried = true;
    d->cmd[0] = "EVAL";
    d->cmd[1] = d->script->body;
    if (SendArgv(ac, OnDetachedReply, d.get(), d->cmd)) d.release();
    return;
  }
  LogLine("redis: " + d->what + ": " + std::string(text));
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
  if (SendArgv(link.ac, OnDetachedReply, d.get(), d->cmd)) d.release();
}

// ---------------------------------------------------------------------------------------------
// The client

class ClientImpl final : public Client {
 public:
  ClientImpl(const Endpoint& ep, std::vector<asio::any_io_executor> executors, Options opt)
      : opt_(opt) {
    for (auto& ex : executors) conns_.push_back(std::make_shared<Conn>(std::move(ex), ep, opt));
  }
  // A connection whose loop still runs ends on its own thread; the others (their loops stopped)
  // end here, each freeing its hiredis context.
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
    auto* data = new CommandData{waiter};
    if (!SendArgv(link->ac, OnReply, data, args)) {
      delete data;
      co_return Transport("connection lost");
    }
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

std::shared_ptr<Client> Client::New(Endpoint endpoint,
                                    std::vector<boost::asio::any_io_executor> executors,
                                    Options options) {
  // hiredis writes with write(2): a server that went away must not end the process with SIGPIPE.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
      ::signal(SIGPIPE, SIG_IGN);
  });
  auto client = std::make_shared<ClientImpl>(endpoint, std::move(executors), options);
  client->Begin();
  return client;
}

}  // namespace zg::redis
