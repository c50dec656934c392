#include "server/server.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include <boost/json/parse.hpp>
#include <map>
#include <sstream>
#include <stdexcept>

#include "observe/access_log.h"
#include "support/loopback.h"
#include "support/sock.h"
#include "support/wait_for.h"

namespace zg::server {
namespace {

using testing::RawClient;
using testing::RequestText;

namespace asio = boost::asio;

// Echo handler: answers with method, path, query, peer and (optionally) the body it read.
asio::awaitable<void> echo(Request& r, Response& w) {
  std::string out;
  out.append(r.Method()).append(" ").append(r.Path()).append(" ?").append(r.RawQuery());
  out.append(" x=").append(r.Header("x-TEST"));
  // Without this header the body is left unread, which the test of skipped bodies depends on.
  if (r.Header("X-Read-Body") == "yes") {
    // An absent X-Limit gives -1, under which the chunked test reads its whole body. stoll throws
    // on text that is not a number, so tests send digits.
    r.LimitBody(r.Header("X-Limit").empty() ? -1 : std::stoll(std::string(r.Header("X-Limit"))));
    auto body = co_await r.ReadBody();
    // A failed read is reported inside an ordinary 200 answer, so a test can see both the error
    // text and what the server then does with the connection.
    out.append(" body=").append(body ? *body : "ERR " + body.error().text);
  }
  w.Write(out);
}

// Streams three pieces, flushing each, with a pause that lets a test see them arrive one by one.
asio::awaitable<void> stream(Request&, Response& w) {
  w.SetHeader("Content-Type", "text/event-stream");
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 3; ++i) {
    w.Write("data: " + std::to_string(i) + "\n\n");
    co_await w.Flush();
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Writes to a client that leaves; writes must fail quietly and the handler must finish.
std::atomic<int> gFinishedStreams{0};
// Writes 2000 pieces of 4096 bytes, 8,192,000 in all, and pauses 1 ms on every 50th turn, 40
// times. The counter goes up only after the last turn, so it proves that failed writes did not
// throw or hang the handler.
asio::awaitable<void> longStream(Request&, Response& w) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  std::string chunk(4096, 'x');
  for (int i = 0; i < 2000; ++i) {
    w.Write(chunk);
    co_await w.Flush();
    if (i % 50 == 0) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  ++gFinishedStreams;
}

// Answers far larger than a socket takes at once: whole, and streamed the way the chat pipeline
// flushes (a try that does not wait, then Flush for what the socket left).
std::string bigPiece(int i) {
  return std::string(256 * 1024, static_cast<char>('a' + i % 26));
}
asio::awaitable<void> bigWhole(Request&, Response& w) {
  for (int i = 0; i < 32; ++i) w.Write(bigPiece(i));
  co_return;
}
asio::awaitable<void> bigStream(Request&, Response& w) {
  for (int i = 0; i < 32; ++i) {
    std::string piece = bigPiece(i);
    if (!w.TryFlush(piece)) co_await w.Flush(piece);
  }
  w.Write(bigPiece(32));  // goes out with the end of the chunks
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    router_.Handle("/echo", echo);
    router_.Handle("/stream", stream);
    router_.Handle("/long", longStream);
    router_.Handle("/big", bigWhole);
    router_.Handle("/bigstream", bigStream);
    server_ = std::make_unique<testing::LoopbackServer>(router_);
  }
  Router router_;
  std::unique_ptr<testing::LoopbackServer> server_;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawClient c(server_->Port());
  for (int i = 0; i < 3; ++i) {
    // The header goes out as X-Test and the handler looks up x-TEST, so the expected "x=v" also
    // needs a lookup that ignores case. The query must come back still escaped.
    auto res = c.RoundTrip(RequestText("GET", "/echo?a=%20b", {}, {{"X-Test", "v"}}));
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "GET /echo ?a=%20b x=v");
    EXPECT_TRUE(res.keepAlive);
  }
}

TEST_F(ServerTest, NewTimeoutsHoldFromEachConnectionsNextRequest) {
  using namespace std::chrono_literals;
  testing::Sock before(server_->Port());
  ASSERT_TRUE(before.Send(RequestText("GET", "/echo")));
  ASSERT_NE(before.ReadUntil("GET /echo", 5s).find("200 OK"), std::string::npos);
  ServerOptions shorter;
  shorter.readTimeout = 200ms;  // from 30 s: a new connection waits for its first request's head
  shorter.idleTimeout = 200ms;  // from 120 s: a kept-alive one between requests
  server_->Server().SetTimeouts(shorter);
  std::string got;
  testing::Sock fresh(server_->Port());
  EXPECT_TRUE(fresh.Closed(10s, got)) << "a new connection waits under the new time-outs";
  // The one idle since before was waiting under the old time-out; its next request takes the new.
  ASSERT_TRUE(before.Send(RequestText("GET", "/echo")));
  ASSERT_NE(before.ReadUntil("GET /echo", 5s).find("200 OK"), std::string::npos);
  EXPECT_TRUE(before.Closed(10s, got)) << "not cut after its next request";
}

TEST_F(ServerTest, PathIsPercentDecodedAndPeerAddressIsIpPort) {
  // The pattern holds a plain space while the request sends %20, so a 200 is possible only if the
  // path is decoded before matching.
  router_.Handle("/a b", [](Request& r, Response& w) -> asio::awaitable<void> {
    w.Write(r.PeerAddress());
    co_return;
  });
  RawClient c(server_->Port());
  auto res = c.RoundTrip(RequestText("GET", "/a%20b"));
  ASSERT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.starts_with("127.0.0.1:")) << res.body;
}

TEST_F(ServerTest, Http10IsServedAndClosedUnlessKeepAliveAsked) {
  RawClient c(server_->Port());
  auto res = c.RoundTrip("GET /echo HTTP/1.0\r\n\r\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(c.PeerClosed());

  RawClient k(server_->Port());
  res = k.RoundTrip("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(res.Header("Connection"), "keep-alive");
  // Succeeds only if the connection stayed open after the first answer; this request no longer
  // asks for keep-alive.
  EXPECT_EQ(k.RoundTrip("GET /echo HTTP/1.0\r\n\r\n").status, 200);
}

TEST_F(ServerTest, BodyReadWithinLimitAndChunked) {
  RawClient c(server_->Port());
  // Five bytes under a limit of 5 must pass: the limit itself is allowed.
  auto res = c.RoundTrip(
      RequestText("POST", "/echo", "hello", {{"X-Read-Body", "yes"}, {"X-Limit", "5"}}));
  EXPECT_EQ(res.body, "POST /echo ? x= body=hello");
  EXPECT_TRUE(res.keepAlive);
  // Sends no X-Limit, and the chunks of 3 and 2 bytes must be joined to "abcde" without their size
  // lines.
  res = c.RoundTrip(
      "POST /echo HTTP/1.1\r\nHost: t\r\nX-Read-Body: yes\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(res.body, "POST /echo ? x= body=abcde");
}

TEST_F(ServerTest, ChunkedBodyPastLimitFailsAndClosesAfterAnswer) {
  RawClient c(server_->Port());
  // The first chunk of 3 bytes fits the limit of 4, the second brings the total to 6. The failure
  // therefore appears midway through the body, where no Content-Length could have announced it.
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nX-Read-Body: yes\r\nX-Limit: 4\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("body=ERR read body:"), std::string::npos) << res.body;
  EXPECT_EQ(res.Header("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());
}

TEST_F(ServerTest, UnreadBodyDoesNotBecomeTheNextRequest) {
  RawClient c(server_->Port());
  // The body looks like a request of its own; it must be skipped, not served.
  std::string smuggled = RequestText("GET", "/nothere");
  auto res = c.RoundTrip(RequestText("POST", "/echo", smuggled));
  EXPECT_EQ(res.status, 200);
  // If the unread body were taken for a request, this read would get the 404 for /nothere instead
  // of the echo.
  res = c.RoundTrip(RequestText("GET", "/echo"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "GET /echo ? x=");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  RawClient c(server_->Port());
  // Only the head is sent. The interim answer must come first, triggered by the handler's
  // ReadBody; a server that waited silently for the body would leave both sides waiting.
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nX-Read-Body: yes\r\nContent-Length: 3\r\n"
      "Expect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadSome(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("xyz");
  EXPECT_EQ(c.Read().body, "POST /echo ? x= body=xyz");
}

// The JSON access lines in `log`, by request id.
std::map<std::string, boost::json::object> accessLines(const std::string& log) {
  std::map<std::string, boost::json::object> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Stderr can hold other output, which would make the JSON parser throw. A line that does start
    // with a brace must have a request_id, since at() throws without one; a repeated id keeps the
    // last line.
    if (!line.starts_with("{")) continue;
    auto o = boost::json::parse(line).as_object();
    out[std::string(o.at("request_id").as_string())] = o;
  }
  return out;
}

TEST_F(ServerTest, EveryAnswerCarriesARequestIDAndOneAccessLine) {
  observe::SetAccessLogFormat(observe::AccessLogFormat::kJSON);
  ::testing::internal::CaptureStderr();
  std::string generated;
  {
    RawClient c(server_->Port());
    auto echoed = c.RoundTrip(RequestText("POST", "/echo?key=secret-in-query", "xyz",
                                          {{"X-Read-Body", "yes"}, {"X-Request-ID", "rid-1"}}));
    EXPECT_EQ(echoed.headers["X-Request-ID"], "rid-1");
    auto missing = c.RoundTrip(RequestText("GET", "/nowhere", {}, {{"X-Request-ID", "a b"}}));
    EXPECT_EQ(missing.status, 404);
    generated = std::string(missing.headers["X-Request-ID"]);
    EXPECT_EQ(generated.size(), 32u);
    // A connection serves its requests in turn: once this answer is read, the lines of the
    // requests before it are flushed...
    EXPECT_EQ(c.RoundTrip(RequestText("GET", "/echo")).status, 200);
  }
  // ...handed to the log's writer, which has written them once drained.
  EXPECT_TRUE(observe::DrainAccessLog(std::chrono::seconds(30)));
  const std::string log = ::testing::internal::GetCapturedStderr();
  observe::SetAccessLogFormat(observe::AccessLogFormat::kOff);
  auto lines = accessLines(log);
  ASSERT_TRUE(lines.count("rid-1")) << log;
  const auto& first = lines["rid-1"];
  EXPECT_EQ(first.at("path").as_string(), "/echo");
  EXPECT_EQ(first.at("method").as_string(), "POST");
  EXPECT_EQ(first.at("status").as_int64(), 200);
  EXPECT_EQ(first.at("bytes_in").as_int64(), 3);
  EXPECT_GT(first.at("bytes_out").as_int64(), 30);
  EXPECT_FALSE(first.at("ttfb_ms").is_null());
  EXPECT_EQ(log.find("secret-in-query"), std::string::npos) << log;
  ASSERT_TRUE(lines.count(generated)) << log;
  EXPECT_EQ(lines[generated].at("status").as_int64(), 404);
  EXPECT_EQ(lines[generated].at("error").as_string(), "404 page not found");
}

TEST_F(ServerTest, AHandlerFaultIsLoggedWithTheRequestID) {
  router_.Handle("/fault", [](Request&, Response&) -> asio::awaitable<void> {
    throw std::runtime_error("vector::at out of range");
    // Never reached, but it makes the lambda a coroutine, so the throw happens while the handler
    // is awaited and not when it is called.
    co_return;
  });
  ::testing::internal::CaptureStderr();
  RawClient c(server_->Port());
  auto res = c.RoundTrip(RequestText("GET", "/fault", {}, {{"X-Request-ID", "rid-fault"}}));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.headers["X-Request-ID"], "rid-fault");
  EXPECT_FALSE(res.keepAlive);
  // The line is written before the answer.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("request rid-fault: handler fault: vector::at out of range"),
            std::string::npos)
      << log;
}

// Each row is a framing shape that a lenient parser would let through or mis-frame.
TEST_F(ServerTest, FramingErrorsAreRefusedAndClosed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  std::string manyHeaders = "GET /echo HTTP/1.1\r\nHost: t\r\n";
  // With Host this makes 151 header lines, each tiny, so this row tests the number of headers
  // while the 70000-byte one tests their size.
  for (int i = 0; i < 150; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  manyHeaders += "\r\n";
  std::string hugeHeader =
      "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"garbage", "HELLO\r\n\r\n", 400},
      {"te gzip", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501},
      {"te chunked twice",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       501},
      // The parser itself refuses a second chunked coding on another line.
      {"te two lines",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"te with length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"te on 1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"bad escape", "GET /e%zzcho HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"too many headers", manyHeaders, 431},
      {"huge header", hugeHeader, 431},
  };
  for (const auto& tc : cases) {
    // A refused request closes its connection, so each row needs a new one.
    RawClient c(server_->Port());
    auto res = c.RoundTrip(tc.request);
    EXPECT_EQ(res.status, tc.status) << tc.name;
    EXPECT_TRUE(c.PeerClosed()) << tc.name;
  }
}

TEST_F(ServerTest, StreamIsFlushedPieceByPieceInChunks) {
  RawClient c(server_->Port());
  c.Send(RequestText("GET", "/stream"));
  // The first read may return the head alone, which is why a second read follows when the event is
  // not there yet.
  std::string first = c.ReadSome();
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos);
  // The first event arrives before the handler has written the others.
  if (first.find("data: 0") == std::string::npos) first += c.ReadSome();
  EXPECT_NE(first.find("data: 0"), std::string::npos);
  EXPECT_EQ(first.find("data: 1"), std::string::npos);
  std::string rest;
  // Reads up to the zero-length chunk that ends the body; bytes left behind would be taken for the
  // start of the next answer. An empty read stops the loop if the connection ends early.
  while (rest.find("0\r\n\r\n") == std::string::npos) {
    std::string more = c.ReadSome();
    if (more.empty()) break;
    rest += more;
  }
  EXPECT_NE(rest.find("data: 2"), std::string::npos);
  // The connection is still usable after the stream ends.
  EXPECT_EQ(c.RoundTrip(RequestText("GET", "/echo")).status, 200);
}

TEST_F(ServerTest, AnswersLargerThanTheSocketTakesArriveWholeAndInOrder) {
  std::string whole;
  for (int i = 0; i < 32; ++i) whole += bigPiece(i);
  RawClient c(server_->Port());
  auto res = c.RoundTrip(RequestText("GET", "/big"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Length"), std::to_string(whole.size()));
  EXPECT_TRUE(res.body == whole) << "a whole answer of " << res.body.size() << " bytes differs";
  res = c.RoundTrip(RequestText("GET", "/bigstream"));
  EXPECT_EQ(res.Header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(res.body == whole + bigPiece(32))
      << "a stream of " << res.body.size() << " bytes differs";
  // Nothing of them is left over for the next answer on the connection.
  EXPECT_EQ(c.RoundTrip(RequestText("GET", "/echo")).body.substr(0, 9), "GET /echo");
}

TEST_F(ServerTest, ClientLeavingMidStreamDoesNotHurtTheServer) {
  gFinishedStreams = 0;
  for (int i = 0; i < 3; ++i) {
    RawClient c(server_->Port());
    c.Send(RequestText("GET", "/long"));
    c.ReadSome();
    c.Close();
  }
  RawClient c(server_->Port());
  EXPECT_EQ(c.RoundTrip(RequestText("GET", "/echo")).status, 200);
  // The streams end on the server's threads, each once its handler sees the client gone.
  EXPECT_TRUE(testing::WaitFor([] { return gFinishedStreams >= 3; }));
  EXPECT_EQ(gFinishedStreams, 3);
}

TEST(ListenTest, AddressErrorsReadLikeListenErrors) {
  asio::io_context ioc;
  Router router;
  Server a(ioc, router);
  // Port 0 lets the system pick a free port, which the second server then asks for by number to
  // provoke the clash.
  ASSERT_TRUE(a.Listen("127.0.0.1:0").ok());
  Server b(ioc, router);
  auto taken = b.Listen("127.0.0.1:" + std::to_string(a.Port()));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text,
            "listen tcp 127.0.0.1:" + std::to_string(a.Port()) + ": bind: address already in use");
  Server c(ioc, router);
  EXPECT_FALSE(c.Listen("127.0.0.1:70000").ok());
  EXPECT_FALSE(c.Listen("::1:80").ok());  // IPv6 needs brackets
  Server d(ioc, router);
  EXPECT_TRUE(d.Listen(":0").ok());  // empty host: every interface
}

}  // namespace
}  // namespace zg::server
