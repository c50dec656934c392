/*
 * Runs a scripted HTTP or HTTPS server inside the process that plays both a token endpoint and an
 * upstream API. Start binds the socket and launches the I/O threads; AcceptLoop spawns one
 * coroutine per connection, and Session hands its requests to ServeToken or ServeUpstream by path.
 * Those two take the behaviour to play from the shared State, which the public setters fill, and
 * answer, delay, hold, cut or reset accordingly. Counters are atomics and the maps are guarded by
 * mu. Stop has to join the threads before it tears down what the coroutines use.
 */
#include "fake_zelto/fake_zelto.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace zg::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using TlsStream = beast::ssl_stream<tcp::socket>;
// What ends the hold of one answer at a gate: true when the gate opened, false when its client
// left. Thread-safe, so a gate opens from any thread.
using GateSignal = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Shared by the coroutines and the public methods. Coroutines keep a raw pointer to it, so it must
// stay at one address and outlive them; Stop destroys them while the rest of the state is still
// alive.
struct FakeZelto::State {
  FakeZeltoOptions options;
  std::unique_ptr<asio::ssl::context> tls;  // set in TLS mode; outlives the connections
  std::unique_ptr<asio::io_context> ioc;
  // Optional because it can be built only once ioc exists and must be destroyed before it.
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  // The port actually bound, stored so that it can still be read after Stop has destroyed the
  // acceptor.
  std::uint16_t port = 0;
  bool stopped = false;  // touched only by Stop and the destructor

  std::atomic<std::uint64_t> upstreamRequests{0};
  std::atomic<std::uint64_t> connectionsAccepted{0};
  std::atomic<std::uint64_t> openConnections{0};
  std::atomic<std::uint64_t> activeStreams{0};
  // The last default tool id given out; ReserveToolIds takes a run of ids from it.
  std::atomic<std::uint64_t> toolSeq{0};
  std::atomic<bool> requireIssued{false};
  std::atomic<bool> rejectRotated{false};

  // mu guards: tokenBehaviors, queuedBehaviors, exchanges, totalExchanges, issued, rotatedAway,
  // lastToken, lastUpstream.
  mutable std::mutex mu;
  std::map<std::string, TokenBehavior> tokenBehaviors;
  // One-time behaviours by refresh token, taken from the front and ahead of the lasting one in
  // tokenBehaviors.
  std::map<std::string, std::deque<TokenBehavior>> queuedBehaviors;
  // Attempts by refresh token, refused ones included. The value after the increment is also the
  // number that goes into the access token.
  std::map<std::string, std::uint64_t> exchanges;
  std::uint64_t totalExchanges = 0;
  // Access tokens given out by normal answers; looked up only while requireIssued is on.
  std::unordered_set<std::string> issued;
  std::unordered_set<std::string> rotatedAway;  // refresh tokens answered with a rotation
  RecordedRequest lastToken;
  RecordedRequest lastUpstream;
  // Per-account upstream scripting and counts, by the name in the bearer token; guarded by mu.
  std::map<std::string, std::string> accountScripts;
  // Scripts for one request each, used up before the lasting one in accountScripts is looked at.
  std::map<std::string, std::deque<std::string>> queuedAccountScripts;
  std::map<std::string, std::uint64_t> upstreamByAccount;
  // Upstream requests being answered now and the most there were at once, in all and by account;
  // guarded by mu.
  std::uint64_t inProgress = 0;
  std::uint64_t peakInProgress = 0;
  std::map<std::string, std::uint64_t> inProgressByAccount;
  std::map<std::string, std::uint64_t> peakByAccount;
  // Gates by name and the answers held at each; guarded by mu. Emptied before the I/O context
  // goes, as the signals belong to it.
  struct Gate {
    // Once true, answers that reach this gate pass without waiting.
    bool open = false;
    // Shared ownership, because OpenGate drops a signal from this list while the held coroutine
    // may still be about to receive from it.
    std::vector<std::shared_ptr<GateSignal>> waiting;
  };
  std::map<std::string, Gate> gates;
  UsageSum reported;  // guarded by mu
};

namespace {

using State = FakeZelto::State;
// Errors come back as the first element of the awaited tuple instead of being thrown, which is why
// results are unpacked as [ec, n].
constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);
// 64 << 20 is 67,108,864 bytes. A longer request body makes the read in Session fail, which ends
// the connection.
constexpr std::uint64_t kMaxRequestBody = 64u << 20;

// Tells Session whether to read another request on the connection or to leave its loop.
enum class Outcome { kKeepAlive, kClose };

using Request = http::request<http::string_body>;

// Scope guard around one upstream answer. It can't be copied, since a second destructor run would
// lower the counts twice.
struct InProgress {
  InProgress(State* s, std::string name);
  ~InProgress();
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  State* st;
  std::string account;
};

// Scope guard for openConnections. It also runs when Stop destroys a suspended connection task, so
// the count falls then too.
struct OpenConnectionCount {
  explicit OpenConnectionCount(State* s) : st(s) { ++st->openConnections; }
  ~OpenConnectionCount() { --st->openConnections; }
  State* st;
};

// Copies a request into plain strings, so the record outlives the connection. Header names are
// lowercased to make lookups independent of the client's spelling.
RecordedRequest Record(const Request& req) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    // std::tolower is undefined for negative arguments, which a plain char above 127 can be, hence
    // the cast to unsigned char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headerOrder.push_back(name);
    // A repeated header keeps its last value here, while headerOrder lists the name once for each
    // occurrence.
    r.headers[name] = std::string(field.value());
  }
  r.body = req.body();
  return r;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form key or value: "a%2Fb+c" gives "a/b c", as 2F is 2 * 16 + 15 = 47, the slash. A
// percent sign without two hex digits after it is kept as it stands, so "%4" at the end stays
// "%4".
std::string FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at & and = before decoding, so an encoded & inside a value doesn't end it. "a=1&&b" gives
// a = "1" and b = "", the empty pair being skipped; for a repeated key the later value wins.
std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key = FormDecode(pair.substr(0, eq));
    form[key] = eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1));
  }
  return form;
}

// Keeps access tokens usable as header values whatever the refresh token holds.
std::string SafeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Each other character becomes one underscore, so different names can end up equal: "a/b" and
    // "a b" both give "a_b".
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' &&
        c != '~') {
      c = '_';
    }
  }
  return out;
}

// Uses the stream only for its executor. Zero or a negative time returns at once without creating
// a timer.
template <class Stream>
asio::awaitable<void> Sleep(Stream& sock, int ms) {
  if (ms <= 0) co_return;
  asio::steady_timer timer(sock.get_executor(), std::chrono::milliseconds(ms));
  co_await timer.async_wait(kUseAwaitable);
}

// Holds the connection open without answering until the peer gives up.
template <class Stream>
asio::awaitable<Outcome> HangUntilPeerCloses(Stream& sock) {
  char scratch[1024];
  for (;;) {
    // What arrives is thrown away. Only a read error, end of stream included, ends the loop, so a
    // client that goes on sending still gets no answer.
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(scratch), kUseAwaitable);
    if (ec) co_return Outcome::kClose;
  }
}

// With a linger time of zero, close discards unsent data and sends a TCP reset instead of an
// orderly end. It acts on the socket below the TLS layer, so no close_notify goes out either.
template <class Stream>
Outcome ResetConnection(Stream& sock) {
  boost::system::error_code ec;
  tcp::socket& tcpSock = beast::get_lowest_layer(sock);
  tcpSock.set_option(tcp::socket::linger(true, 0), ec);
  tcpSock.close(ec);
  return Outcome::kClose;
}

// `written`, when given, says whether the whole answer went out.
template <class Stream>
asio::awaitable<Outcome> WriteAnswer(Stream& sock, const Request& req, http::status status,
                                     std::string_view contentType, std::string body,
                                     int retryAfter = -1, bool* written = nullptr) {
  http::response<http::string_body> res(status, req.version());
  res.set(http::field::content_type, contentType);
  if (retryAfter >= 0) res.set(http::field::retry_after, std::to_string(retryAfter));
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Derives Content-Length from the body, so it has to run after the body is in place; without the
  // length a keep-alive client couldn't tell where the answer ends.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(sock, res, kUseAwaitable);
  if (written) *written = !ec;
  co_return (ec || !req.keep_alive()) ? Outcome::kClose : Outcome::kKeepAlive;
}

// Not a coroutine itself: it passes on the awaitable of WriteAnswer. sock and req go through by
// reference, so the caller has to keep them alive until it has awaited the result.
template <class Stream>
asio::awaitable<Outcome> WriteJSON(Stream& sock, const Request& req, int status, std::string body,
                                   int retryAfter = -1, bool* written = nullptr) {
  return WriteAnswer(sock, req, static_cast<http::status>(status), "application/json",
                     std::move(body), retryAfter, written);
}

// Counts the attempt and picks the behaviour under one lock, releases it before anything is
// awaited, then validates the request and plays the behaviour. The order of choice is queued, then
// lasting, then the directives in the refresh token itself.
template <class Stream>
asio::awaitable<Outcome> ServeToken(State* st, Stream& sock, const Request& req) {
  if (req.method() != http::verb::post) {
    co_return co_await WriteJSON(sock, req, 405, R"({"error":"method_not_allowed"})");
  }
  auto form = ParseForm(req.body());
  // The reference stays valid when form["grant_type"] inserts a key below, because std::map
  // doesn't move its elements.
  const std::string& refreshToken = form["refresh_token"];

  TokenBehavior behavior;
  std::uint64_t counter = 0;
  // The name ends at the first semicolon: "acct;x" gives "acct". Without one, find returns npos
  // and the whole token is the name.
  std::string name = SafeName(refreshToken.substr(0, refreshToken.find(';')));
  std::optional<Error> scriptError;
  bool retired = false;
  {
    std::lock_guard lock(st->mu);
    if (st->options.recordRequests) st->lastToken = Record(req);
    counter = ++st->exchanges[refreshToken];
    ++st->totalExchanges;
    retired = st->rejectRotated.load() && st->rotatedAway.count(refreshToken) != 0;
    if (retired) {
      // Refused before any behaviour is taken, so a queued one waits for a valid token.
    } else if (auto q = st->queuedBehaviors.find(refreshToken);
               q != st->queuedBehaviors.end() && !q->second.empty()) {
      behavior = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto b = st->tokenBehaviors.find(refreshToken); b != st->tokenBehaviors.end()) {
      behavior = b->second;
    } else {
      std::string rawName;
      // The error is only remembered here and answered further down, once the lock is released.
      auto parsed = ParseTokenDirectives(refreshToken, &rawName);
      if (parsed) {
        behavior = std::move(*parsed);
      } else {
        scriptError = parsed.error();
      }
    }
  }
  // These checks follow the bookkeeping, so a request refused here still counts as an exchange and
  // may have used up a queued behaviour.
  if (form["grant_type"] != "refresh_token") {
    co_return co_await WriteJSON(sock, req, 400, R"({"error":"unsupported_grant_type"})");
  }
  if (refreshToken.empty()) {
    co_return co_await WriteJSON(sock, req, 400, R"({"error":"invalid_request"})");
  }
  if (retired) {
    co_return co_await WriteJSON(
        sock, req, 400,
        R"({"error":"invalid_grant","error_description":"refresh token was rotated and is no longer valid"})");
  }
  if (scriptError) {
    boost::json::object err{{"error", "invalid_request"}, {"error_description", scriptError->text}};
    co_return co_await WriteJSON(sock, req, 400, boost::json::serialize(err));
  }
  // A chain overrides a fixed rotateTo with a successor worked out from the token just presented.
  if (behavior.rotateChain) behavior.rotateTo = NextChainToken(refreshToken);
  co_await Sleep(sock, behavior.delayMs);
  // Only kNormal leaves the switch. The other kinds return from inside it, so they neither issue
  // an access token nor retire the refresh token.
  switch (behavior.kind) {
    case TokenBehavior::Kind::kHang:
      co_return co_await HangUntilPeerCloses(sock);
    case TokenBehavior::Kind::kReset:
      co_return ResetConnection(sock);
    case TokenBehavior::Kind::kNonJSON:
      co_return co_await WriteAnswer(sock, req, http::status::ok, "text/html",
                                     "<html>this is not json</html>");
    case TokenBehavior::Kind::kStatus: {
      std::string body = behavior.body.empty()
                             ? R"({"error":"fake status )" + std::to_string(behavior.status) + "\"}"
                             : behavior.body;
      co_return co_await WriteJSON(sock, req, behavior.status, std::move(body));
    }
    case TokenBehavior::Kind::kNormal:
      break;
  }
  {
    // Recorded before the answer is written, because a client may use the new token on another
    // connection as soon as it has read it.
    std::lock_guard lock(st->mu);
    if (!behavior.omitAccessToken) st->issued.insert(AccessTokenFor(behavior, name, counter));
    if (!behavior.rotateTo.empty()) st->rotatedAway.insert(refreshToken);
  }
  co_return co_await WriteJSON(sock, req, 200, BuildTokenAnswer(behavior, name, counter));
}

// The first of the default tool ids this answer may use; every tool takes one, so default ids
// never repeat within the process.
std::uint64_t ReserveToolIds(State* st, const UpstreamPlan& plan) {
  // With toolSeq at 4 and three tools, fetch_add returns 4 and leaves 7, so this answer owns ids 5
  // to 7. The single atomic step keeps parallel answers from sharing an id.
  return st->toolSeq.fetch_add(plan.script.tools.size()) + 1;
}

// Counted before the last write, so that a client that has read the answer finds it counted; a
// write that fails takes it back (`sign` -1).
void CountReported(State* st, const UpstreamPlan& plan, int sign = 1) {
  std::lock_guard lock(st->mu);
  st->reported.answers += sign;
  st->reported.inputTokens += sign * plan.inputTokens;
  st->reported.outputTokens += sign * plan.outputTokens;
}

// Holds an answer at its gate until the gate opens (true) or the client leaves (false). The
// client writes nothing while it waits for the answer, so anything to read means it has gone.
template <class Stream>
asio::awaitable<bool> HoldAtGate(State* st, Stream& sock, const std::string& name) {
  // Room for one message lets a sender succeed before the coroutine has begun to receive, so an
  // early signal isn't lost.
  auto signal = std::make_shared<GateSignal>(sock.get_executor(), 1);
  {
    // Looking at open and joining the list happen under one lock. Otherwise OpenGate could run in
    // between and this answer would wait for a signal that had already gone out.
    std::lock_guard lock(st->mu);
    State::Gate& gate = st->gates[name];
    if (gate.open) co_return true;
    gate.waiting.push_back(signal);
  }
  tcp::socket& tcpSock = beast::get_lowest_layer(sock);
  // Waits until the socket is readable without taking any bytes. The handler holds its own
  // reference to the signal, as it may run after this coroutine has moved on.
  tcpSock.async_wait(tcp::socket::wait_read, [signal](boost::system::error_code ec) {
    if (ec != asio::error::operation_aborted) signal->try_send(boost::system::error_code(), false);
  });
  auto [ec, opened] = co_await signal->async_receive(kUseAwaitable);
  boost::system::error_code ignored;
  // Ends the read wait when the gate opened first; its handler then sees operation_aborted and
  // sends nothing.
  tcpSock.cancel(ignored);
  std::lock_guard lock(st->mu);
  // OpenGate has emptied the list itself, so there is usually something to remove only when the
  // client left.
  auto& waiting = st->gates[name].waiting;
  waiting.erase(std::remove(waiting.begin(), waiting.end(), signal), waiting.end());
  co_return !ec && opened;
}

// Sends the header, then the events as hand-made chunks, and ends in one of three ways: cut off,
// held open or properly finished. Only the last can keep the connection alive.
template <class Stream>
asio::awaitable<Outcome> WriteStream(State* st, Stream& sock, const Request& req,
                                     const UpstreamPlan& plan) {
  std::vector<StreamLine> lines = BuildStreamLines(plan, ReserveToolIds(st, plan));
  ++st->activeStreams;
  // Lowers the count whichever way the coroutine ends, including when it is destroyed while
  // suspended.
  struct ActiveStream {
    State* st;
    ~ActiveStream() { --st->activeStreams; }
  } activeGuard{st};

  http::response<http::empty_body> res(http::status::ok, req.version());
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(req.keep_alive());
  res.chunked(true);
  // Only the header goes through the serializer. Writing the chunks directly lets the code choose
  // where each write ends and leave the body unfinished.
  http::response_serializer<http::empty_body> sr(res);
  if (auto [ec, n] = co_await http::async_write_header(sock, sr, kUseAwaitable); ec) {
    co_return Outcome::kClose;
  }
  // The blank line is what ends a server-sent event, so the line break has to be doubled in both
  // styles.
  const std::string_view lineEnd = plan.script.crlf ? "\r\n\r\n" : "\n\n";
  const bool paced = plan.script.paceMs > 0;
  // Unpaced lines go out in batches: one write per event would make the fake the bottleneck.
  constexpr std::size_t kBatch = 64 * 1024;
  std::string pending;
  // Raw text takes the place of the built lines. The loop below then has nothing to go through, so
  // neither pacing nor a gate applies to it.
  if (plan.script.raw) {
    pending = *plan.script.raw;
    lines.clear();
  }
  bool gated = !plan.script.gate.empty();  // held after the first event
  for (const StreamLine& line : lines) {
    if (line.isDelta && paced) co_await Sleep(sock, plan.script.paceMs);
    pending.append(line.text).append(lineEnd);
    // A gated stream must send its first event before it waits, or the client would see nothing
    // but the header during the hold.
    if (gated || paced || pending.size() >= kBatch) {
      auto [ec, n] =
          co_await asio::async_write(sock, http::make_chunk(asio::buffer(pending)), kUseAwaitable);
      if (ec) co_return Outcome::kClose;
      pending.clear();
    }
    if (gated) {
      gated = false;
      if (!co_await HoldAtGate(st, sock, plan.script.gate)) co_return Outcome::kClose;
    }
  }
  if (plan.script.cutAfter >= 0) {
    // An empty chunk must not be sent: in chunked encoding a chunk of size zero marks the proper
    // end of the body, which a cut stream must never reach.
    if (!pending.empty()) {
      co_await asio::async_write(sock, http::make_chunk(asio::buffer(pending)), kUseAwaitable);
    }
    // Ends the connection with the chunked body unfinished: the reader sees a broken stream.
    boost::system::error_code ignored;
    beast::get_lowest_layer(sock).shutdown(tcp::socket::shutdown_both, ignored);
    co_return Outcome::kClose;
  }
  if (plan.script.hold) {
    // The body never ends: a reader that stops on its own releases the connection.
    CountReported(st, plan);
    if (!pending.empty()) {
      auto [ec, n] =
          co_await asio::async_write(sock, http::make_chunk(asio::buffer(pending)), kUseAwaitable);
      // The client never got the remaining events, so the count made just above is taken back.
      if (ec) {
        CountReported(st, plan, -1);
        co_return Outcome::kClose;
      }
    }
    co_return co_await HangUntilPeerCloses(sock);
  }
  CountReported(st, plan);
  boost::system::error_code ec;
  // With nothing pending only the terminator is sent. Otherwise the last events and the terminator
  // go out in one write, so ec covers both.
  if (pending.empty()) {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(sock, http::make_chunk_last(), kUseAwaitable);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(
        sock, beast::buffers_cat(http::make_chunk(asio::buffer(pending)), http::make_chunk_last()),
        kUseAwaitable);
  }
  if (ec) CountReported(st, plan, -1);
  co_return (ec || !req.keep_alive()) ? Outcome::kClose : Outcome::kKeepAlive;
}

// Announces the full length but sends only half the body before shutting the socket down, so the
// client sees an answer that breaks off.
template <class Stream>
asio::awaitable<Outcome> WriteCutWhole(Stream& sock, const Request& req, std::string body) {
  http::response<http::buffer_body> res(http::status::ok, req.version());
  res.set(http::field::content_type, "application/json");
  res.content_length(body.size());
  // No data together with more = true tells the serializer that the body is still to come, so it
  // writes the header alone.
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> sr(res);
  if (auto [ec, n] = co_await http::async_write_header(sock, sr, kUseAwaitable); ec) {
    co_return Outcome::kClose;
  }
  // Integer division: of a 101-byte body, 50 bytes go out.
  co_await asio::async_write(sock, asio::buffer(body.data(), body.size() / 2), kUseAwaitable);
  boost::system::error_code ignored;
  beast::get_lowest_layer(sock).shutdown(tcp::socket::shutdown_both, ignored);
  co_return Outcome::kClose;
}

// Takes any non-empty bearer token unless requireIssued is on; then the token must be one that
// ServeToken has recorded. The scheme is matched exactly, so "bearer" in lower case is refused.
bool BearerAccepted(State* st, const Request& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return false;
  std::string_view value = it->value();
  constexpr std::string_view kBearer = "Bearer ";
  if (!value.starts_with(kBearer) || value.size() == kBearer.size()) return false;
  if (!st->requireIssued.load(std::memory_order_relaxed)) return true;
  std::lock_guard lock(st->mu);
  return st->issued.count(std::string(value.substr(kBearer.size()))) != 0;
}

// The refresh token name an access token "at-<name>-<n>" was issued for; empty for any other.
std::string AccountOfBearer(const Request& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return {};
  std::string_view value = it->value();
  constexpr std::string_view kPrefix = "Bearer at-";
  if (!value.starts_with(kPrefix)) return {};
  value.remove_prefix(kPrefix.size());
  // The last dash is the separator, because a name may contain dashes itself: "a-b-3" gives "a-b".
  std::size_t dash = value.rfind('-');
  if (dash == std::string_view::npos) return {};
  return std::string(value.substr(0, dash));
}

// Settles the script first, in the order request header, queued account script, lasting account
// script, and then acts on it. Hang and reset come before the delay, so they take effect at once.
template <class Stream>
asio::awaitable<Outcome> ServeUpstream(State* st, Stream& sock, const Request& req) {
  if (st->options.recordRequests) {
    RecordedRequest record = Record(req);
    std::lock_guard lock(st->mu);
    st->lastUpstream = std::move(record);
  }
  if (req.method() != http::verb::post) {
    co_return co_await WriteJSON(sock, req, 405, R"({"message":"method not allowed"})");
  }
  if (!BearerAccepted(st, req)) {
    co_return co_await WriteJSON(sock, req, 401,
                                 R"({"message":"missing or invalid bearer token"})");
  }
  // Requests refused above with 405 or 401 are not included in this count.
  ++st->upstreamRequests;
  std::string accountScript;
  // Lives until the coroutine ends, so delayed, gated and hanging requests count as in progress
  // too.
  InProgress inProgress(st, AccountOfBearer(req));
  if (const std::string& account = inProgress.account; !account.empty()) {
    std::lock_guard lock(st->mu);
    ++st->upstreamByAccount[account];
    if (auto q = st->queuedAccountScripts.find(account);
        q != st->queuedAccountScripts.end() && !q->second.empty()) {
      accountScript = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto set = st->accountScripts.find(account); set != st->accountScripts.end()) {
      accountScript = set->second;
    }
  }
  // A view into accountScript, which must stay alive and unchanged while the view is used. The
  // header replaces the account's script, though a queued one has been used up by then.
  std::string_view headerScript = accountScript;
  if (auto it = req.find("X-Fake-Script"); it != req.end()) headerScript = it->value();
  auto plan = PlanUpstream(req.body(), headerScript);
  if (!plan) {
    boost::json::object err{{"message", plan.error().text}};
    co_return co_await WriteJSON(sock, req, 400, boost::json::serialize(err));
  }
  const UpstreamScript& script = plan->script;
  if (script.hang) co_return co_await HangUntilPeerCloses(sock);
  if (script.reset) co_return ResetConnection(sock);
  co_await Sleep(sock, script.delayMs);
  // Streams are left out here because WriteStream holds them itself, after their first event.
  if (!plan->stream && !script.gate.empty() && !co_await HoldAtGate(st, sock, script.gate)) {
    co_return Outcome::kClose;
  }
  if (script.status != 200) {
    co_return co_await WriteJSON(sock, req, script.status, BuildErrorBody(script),
                                 script.retryAfter);
  }
  if (plan->stream) co_return co_await WriteStream(st, sock, req, *plan);
  // Raw and cut whole answers return before CountReported, so their tokens don't show in the
  // reported usage.
  if (script.raw) co_return co_await WriteJSON(sock, req, 200, *script.raw);
  std::string body = BuildWholeAnswer(*plan, ReserveToolIds(st, *plan));
  if (script.cutAfter >= 0) co_return co_await WriteCutWhole(sock, req, std::move(body));
  CountReported(st, *plan);
  bool written = false;
  Outcome outcome = co_await WriteJSON(sock, req, 200, std::move(body), -1, &written);
  if (!written) CountReported(st, *plan, -1);
  co_return outcome;
}

// Counts one upstream request as in progress, in all and for its account, until it is answered.
InProgress::InProgress(State* s, std::string name) : st(s), account(std::move(name)) {
  std::lock_guard lock(st->mu);
  // The increment comes first, so the peak includes the request that is just starting.
  st->peakInProgress = std::max(st->peakInProgress, ++st->inProgress);
  if (!account.empty()) {
    std::uint64_t& peak = st->peakByAccount[account];
    peak = std::max(peak, ++st->inProgressByAccount[account]);
  }
}

InProgress::~InProgress() {
  std::lock_guard lock(st->mu);
  // Only the current counts fall; the peaks stay until ResetPeaks.
  --st->inProgress;
  if (!account.empty()) --st->inProgressByAccount[account];
}

// The path must end there or go on with a query: "/oauth2/token?x=1" matches, "/oauth2/tokens"
// does not.
bool IsTokenPath(std::string_view target) {
  constexpr std::string_view kPath = "/oauth2/token";
  return target.starts_with(kPath) &&
         (target.size() == kPath.size() || target[kPath.size()] == '?');
}

// Serves requests on one connection until it ends or an answer closes it.
template <class Stream>
asio::awaitable<void> Session(State* st, Stream& sock) {
  // Kept across requests, because a read may already have taken in the first bytes of the next
  // one.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    // The header is read on its own so that an Expect header can be answered before the body is
    // sent.
    if (auto [ec, n] = co_await http::async_read_header(sock, buffer, parser, kUseAwaitable); ec) {
      break;
    }
    // Clients that ask before sending a large body would otherwise wait out their own timer.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      // 11 is Beast's notation for HTTP/1.1.
      http::response<http::empty_body> proceed(http::status::continue_, 11);
      if (auto [ec, n] = co_await http::async_write(sock, proceed, kUseAwaitable); ec) break;
    }
    if (auto [ec, n] = co_await http::async_read(sock, buffer, parser, kUseAwaitable); ec) break;
    Request req = parser.release();
    Outcome outcome = IsTokenPath(req.target()) ? co_await ServeToken(st, sock, req)
                                                : co_await ServeUpstream(st, sock, req);
    if (outcome == Outcome::kClose) break;
  }
}

asio::awaitable<void> ServePlain(State* st, tcp::socket sock) {
  // When the session ends by itself, the count falls only after the socket has been closed below.
  OpenConnectionCount open(st);
  co_await Session(st, sock);
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

asio::awaitable<void> ServeTls(State* st, tcp::socket sock) {
  OpenConnectionCount open(st);
  TlsStream stream(std::move(sock), *st->tls);
  // After a failed handshake the session is skipped and the code goes straight on to closing the
  // socket.
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseAwaitable);
  if (!ec) {
    co_await Session(st, stream);
    // Marks the session as ended cleanly without waiting for the peer's close_notify: OpenSSL
    // drops a session that ends otherwise from its cache, and clients could not resume it.
    SSL_set_shutdown(stream.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ignored);
  beast::get_lowest_layer(stream).close(ignored);
}

asio::awaitable<void> AcceptLoop(State* st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor->async_accept(kUseAwaitable);
    // Both checks mean that the acceptor is going away; other errors are treated as passing and
    // tried again.
    if (ec == asio::error::operation_aborted || !st->acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      asio::steady_timer timer(st->acceptor->get_executor(), std::chrono::milliseconds(10));
      co_await timer.async_wait(kUseAwaitable);
      continue;
    }
    ++st->connectionsAccepted;
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if (st->tls) {
      // The handler receives an exception that escapes the task and drops it, so a failing
      // connection ends alone and doesn't disturb the I/O threads.
      asio::co_spawn(*st->ioc, ServeTls(st, std::move(sock)), [](std::exception_ptr) {});
    } else {
      asio::co_spawn(*st->ioc, ServePlain(st, std::move(sock)), [](std::exception_ptr) {});
    }
  }
}

// Loads the certificate chain and key, and switches off the protocols below TLS 1.2. Giving only
// one of the two files is an error, so a half-filled configuration can't quietly fall back to
// plain HTTP.
Result<std::unique_ptr<asio::ssl::context>> MakeTlsContext(const FakeZeltoOptions& options) {
  if (options.certFile.empty() || options.keyFile.empty()) {
    return Error("TLS needs both a certificate file and a key file");
  }
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (ctx->use_certificate_chain_file(options.certFile, ec); ec) {
    return Error("certificate " + options.certFile + ": " + ec.message());
  }
  if (ctx->use_private_key_file(options.keyFile, asio::ssl::context::pem, ec); ec) {
    return Error("key " + options.keyFile + ": " + ec.message());
  }
  // OpenSSL's server session cache is on by default; a session id context lets it resume
  // sessions whatever the verify mode.
  static constexpr unsigned char kSessionContext[] = "fake-zelto";
  // sizeof counts the literal's closing zero byte, so 1 is taken off: 11 - 1 = 10 bytes of context
  // id.
  SSL_CTX_set_session_id_context(ctx->native_handle(), kSessionContext,
                                 sizeof(kSessionContext) - 1);
  return ctx;
}

}  // namespace

// Does whatever can fail before it starts a thread, so an early return only has to drop the state
// and has nothing to join. The socket is listening by the time it returns, so a client can connect
// right away.
Result<std::unique_ptr<FakeZelto>> FakeZelto::Start(FakeZeltoOptions options) {
  auto st = std::make_unique<State>();
  st->options = std::move(options);
  if (!st->options.certFile.empty() || !st->options.keyFile.empty()) {
    auto tls = MakeTlsContext(st->options);
    if (!tls) return tls.error();
    st->tls = std::move(*tls);
  }
  // Zero or a negative setting still gives one thread, without which nothing would be served.
  const int threads = std::max(1, st->options.threads);
  st->ioc = std::make_unique<asio::io_context>(threads);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(st->options.host, ec);
  if (ec) return Error("bad listen address: " + ec.message());
  tcp::endpoint endpoint(address, st->options.port);
  auto& acceptor = st->acceptor.emplace(*st->ioc);
  if (acceptor.open(endpoint.protocol(), ec); ec) return Error("open: " + ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return Error("bind: " + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Error("listen: " + ec.message());
  }
  // Asked from the socket and not taken from the options, since for port 0 the system chooses a
  // free one.
  st->port = acceptor.local_endpoint().port();
  // The raw pointer stays good when st moves into the FakeZelto below, because only the unique_ptr
  // moves and not the State. Spawning before the threads start also gives run() work to do, so it
  // doesn't return at once.
  asio::co_spawn(*st->ioc, AcceptLoop(st.get()), [](std::exception_ptr) {});
  for (int i = 0; i < threads; ++i) {
    st->threads.emplace_back([ioc = st->ioc.get()] { ioc->run(); });
  }
  return std::unique_ptr<FakeZelto>(new FakeZelto(std::move(st)));
}

FakeZelto::FakeZelto(std::unique_ptr<State> state) : state_(std::move(state)) {}

FakeZelto::~FakeZelto() {
  Stop();
}

// Runs once; later calls return at the flag, which is a plain bool, so calls must not overlap. It
// must not be called from an I/O thread, which can't join itself.
void FakeZelto::Stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  state_->ioc->stop();
  for (auto& t : state_->threads) t.join();
  state_->threads.clear();
  {
    // Waiting signals belong to the I/O context, so the gates have to let go of them while it
    // still exists.
    std::lock_guard lock(state_->mu);
    state_->gates.clear();
  }
  // Also has to go before ioc. The lock above is already released, which matters: destroying the
  // suspended tasks runs InProgress destructors, and they lock mu.
  state_->acceptor.reset();
  // Destroying the context destroys the suspended connection tasks and closes their sockets.
  state_->ioc.reset();
}

std::uint16_t FakeZelto::Port() const {
  return state_->port;
}
// An explicit urlHost wins. Otherwise TLS uses "localhost" and plain HTTP the listen address; the
// port is the one actually bound.
std::string FakeZelto::BaseURL() const {
  std::string host = state_->options.urlHost;
  if (host.empty()) host = state_->tls ? "localhost" : state_->options.host;
  return (state_->tls ? "https://" : "http://") + host + ":" + std::to_string(state_->port);
}
std::string FakeZelto::TokenURL() const {
  return BaseURL() + "/oauth2/token";
}
std::string FakeZelto::UpstreamURL() const {
  return BaseURL() + "/";
}

// Lasts until it is replaced or cleared; behaviours queued for the same token are used up first.
void FakeZelto::SetTokenBehavior(const std::string& refreshToken, TokenBehavior behavior) {
  std::lock_guard lock(state_->mu);
  state_->tokenBehaviors[refreshToken] = std::move(behavior);
}

void FakeZelto::QueueTokenBehavior(const std::string& refreshToken, TokenBehavior behavior) {
  std::lock_guard lock(state_->mu);
  state_->queuedBehaviors[refreshToken].push_back(std::move(behavior));
}

// An empty string removes the account's script, so its requests go back to having none.
void FakeZelto::SetAccountScript(const std::string& name, std::string directives) {
  std::lock_guard lock(state_->mu);
  if (directives.empty()) {
    state_->accountScripts.erase(name);
  } else {
    state_->accountScripts[name] = std::move(directives);
  }
}

// An empty string is queued like any other, unlike in SetAccountScript, and gives one request
// without an account script.
void FakeZelto::QueueAccountScript(const std::string& name, std::string directives) {
  std::lock_guard lock(state_->mu);
  state_->queuedAccountScripts[name].push_back(std::move(directives));
}

std::uint64_t FakeZelto::PeakInProgress() const {
  std::lock_guard lock(state_->mu);
  return state_->peakInProgress;
}

// Uses find, as operator[] would add an entry for an unknown name and can't be used in a const
// method.
std::uint64_t FakeZelto::PeakInProgressFor(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->peakByAccount.find(name);
  return it == state_->peakByAccount.end() ? 0 : it->second;
}

// Falls back to what is running now and not to zero: with three requests in progress the new peak
// is 3.
void FakeZelto::ResetPeaks() {
  std::lock_guard lock(state_->mu);
  state_->peakInProgress = state_->inProgress;
  state_->peakByAccount = state_->inProgressByAccount;
}

// Releases the answers being held and leaves the gate open for later ones. It may be called before
// any answer has arrived, as operator[] creates the gate.
void FakeZelto::OpenGate(const std::string& name) {
  std::lock_guard lock(state_->mu);
  State::Gate& gate = state_->gates[name];
  gate.open = true;
  for (const auto& signal : gate.waiting) signal->try_send(boost::system::error_code(), true);
  gate.waiting.clear();
}

// Lets a test wait until the expected number of answers is held before it opens the gate.
std::uint64_t FakeZelto::GateWaiting(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->gates.find(name);
  return it == state_->gates.end() ? 0 : it->second.waiting.size();
}

// Counted just before an answer's last write and taken back if that fails, so a sum read in the
// middle may include an answer that is then withdrawn.
FakeZelto::UsageSum FakeZelto::ReportedUsage() const {
  std::lock_guard lock(state_->mu);
  return state_->reported;
}

std::uint64_t FakeZelto::UpstreamRequestsFor(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->upstreamByAccount.find(name);
  return it == state_->upstreamByAccount.end() ? 0 : it->second;
}

// Drops lasting and queued behaviours alike, but leaves the exchange counts and the issued and
// rotated tokens as they are.
void FakeZelto::ClearTokenBehaviors() {
  std::lock_guard lock(state_->mu);
  state_->tokenBehaviors.clear();
  state_->queuedBehaviors.clear();
}

std::uint64_t FakeZelto::TokenExchanges(const std::string& refreshToken) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->exchanges.find(refreshToken);
  return it == state_->exchanges.end() ? 0 : it->second;
}

std::uint64_t FakeZelto::TotalTokenExchanges() const {
  std::lock_guard lock(state_->mu);
  return state_->totalExchanges;
}

// Rotated tokens are remembered whether this is on or off, so switching it on also refuses those
// rotated earlier.
void FakeZelto::RejectRotatedTokens(bool on) {
  state_->rejectRotated.store(on);
}

// Likewise covers tokens issued before the switch, because ServeToken records them in either
// setting.
void FakeZelto::RequireIssuedTokens(bool on) {
  state_->requireIssued = on;
}

std::uint64_t FakeZelto::UpstreamRequests() const {
  return state_->upstreamRequests;
}
std::uint64_t FakeZelto::ConnectionsAccepted() const {
  return state_->connectionsAccepted;
}
std::uint64_t FakeZelto::OpenConnections() const {
  return state_->openConnections;
}
std::uint64_t FakeZelto::ActiveStreams() const {
  return state_->activeStreams;
}

// Returns a copy made under the lock, so a request arriving later can't change it. It is filled
// only when recordRequests is set.
RecordedRequest FakeZelto::LastTokenRequest() const {
  std::lock_guard lock(state_->mu);
  return state_->lastToken;
}

RecordedRequest FakeZelto::LastUpstreamRequest() const {
  std::lock_guard lock(state_->mu);
  return state_->lastUpstream;
}

}  // namespace zg::fake
