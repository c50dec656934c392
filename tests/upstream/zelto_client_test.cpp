#include "upstream/zelto_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_zelto/fake_zelto.h"
#include "support/connect_proxy.h"
#include "support/run_coroutine.h"
#include "support/scripted_server.h"

namespace zg::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Body = std::function<asio::awaitable<void>(ZeltoClient&)>;

// Longest a test may leave work on its io_context: a reader or transfer left behind fails the test
// instead of hanging it.
constexpr auto kWatchdog = 20s;

asio::awaitable<void> RunBody(ClientConfig cfg, asio::any_io_executor executor, Body body) {
  std::unique_ptr<ZeltoClient> client = NewZeltoClient(std::move(cfg), executor);
  co_await body(*client);
}

// Runs `body` with a fresh client on a one-thread io_context, as a worker shard runs it, and waits
// until every task it started (stream readers included) has ended.
void RunClient(ClientConfig cfg, Body body) {
  testing::RunCoroutine(
      [&](asio::any_io_executor ex) { return RunBody(std::move(cfg), ex, std::move(body)); }, 1,
      kWatchdog);
}

// A request whose last user message carries fake-zelto directives.
wire::ZeltoRequest Scripted(const std::string& directives,
                            const std::string& text = "hello world") {
  wire::ZeltoContent block;
  block.Type = "text";
  block.Text = directives.empty() ? text : "script: " + directives + "\n" + text;
  wire::ZeltoRequest req;
  req.ModelID = "zelto-test";
  req.Messages.push_back({"user", std::vector<wire::ZeltoContent>{block}});
  return req;
}

// The fake's raw=... directive: the body is exactly `bytes`.
std::string Raw(const std::string& bytes) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "raw=";
  for (unsigned char c : bytes) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct Drained {
  std::vector<wire::ZeltoStreamEvent> events;
  std::optional<Error> err;
  std::vector<std::string> Types() const {
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e.Type);
    return types;
  }
  std::string Text() const {
    std::string text;
    for (const auto& e : events) text += e.Delta.Text;
    return text;
  }
};

asio::awaitable<Drained> Drain(ZeltoEventStream& stream) {
  Drained out;
  while (std::optional<wire::ZeltoStreamEvent> event = co_await stream.Next()) {
    out.events.push_back(std::move(*event));
  }
  out.err = stream.Err();
  co_return out;
}

asio::awaitable<void> Yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

class ZeltoClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeZelto::Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
    fake_ = std::move(started.value());
  }

  ClientConfig Config() const {
    ClientConfig cfg;
    cfg.Endpoint = fake_->UpstreamURL();
    cfg.Region = "east-1";
    cfg.Timeout = 30s;
    return cfg;
  }

  std::unique_ptr<fake::FakeZelto> fake_;
};

// The headers the client sets itself. (The HTTP client adds Host, Content-Length and
// Connection.)
const std::vector<std::string> kOurHeaders = {"content-type", "authorization", "x-zelto-target",
                                              "x-zelto-profile-id"};

// Those of kOurHeaders that arrived, in arrival order.
std::vector<std::string> OurHeaderOrder(const fake::RecordedRequest& seen) {
  std::vector<std::string> order;
  for (const auto& name : seen.headerOrder) {
    if (std::find(kOurHeaders.begin(), kOurHeaders.end(), name) != kOurHeaders.end()) {
      order.push_back(name);
    }
  }
  return order;
}

TEST_F(ZeltoClientTest, WholeExchangeSendsTheHeadersInOrderAndSetsStream) {
  ClientConfig cfg = Config();
  cfg.ProfileID = "prof-7";
  RunClient(cfg, [&](ZeltoClient& client) -> asio::awaitable<void> {
    wire::ZeltoRequest req = Scripted("", "say <this> & that");
    req.Stream = true;  // the client decides, whatever the conversion copied
    auto response = co_await client.SendMessage("tok-1", req);
    EXPECT_FALSE(req.Stream);
    EXPECT_TRUE(response.ok()) << response.error().text;
    if (!response) co_return;
    EXPECT_EQ(response->Output.Message.Content.size(), 1u);
    if (response->Output.Message.Content.empty()) co_return;
    EXPECT_EQ(response->Output.Message.Content[0].Text, "say <this> & that");
    EXPECT_EQ(response->StopReason, "end_turn");
    EXPECT_EQ(response->Usage.OutputTokens, 4);
  });
  fake::RecordedRequest seen = fake_->LastUpstreamRequest();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_THAT(OurHeaderOrder(seen),
              ElementsAre("content-type", "authorization", "x-zelto-target", "x-zelto-profile-id"));
  EXPECT_EQ(seen.Header("content-type"), "application/json");
  EXPECT_EQ(seen.Header("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen.Header("x-zelto-target"), "ZeltoAssistantService.SendMessage");
  EXPECT_EQ(seen.Header("x-zelto-profile-id"), "prof-7");
  EXPECT_THAT(seen.body, HasSubstr(R"("stream":false)"));
  EXPECT_THAT(seen.body, HasSubstr(R"(say \u003cthis\u003e \u0026 that)"));
  EXPECT_EQ(seen.body.back(), '}');  // no trailing newline
}

TEST_F(ZeltoClientTest, StreamSendsAcceptAndNoEmptyProfileHeader) {
  RunClient(Config(), [&](ZeltoClient& client) -> asio::awaitable<void> {
    wire::ZeltoRequest req = Scripted("");
    auto stream = co_await client.StreamMessage("tok-2", req);
    EXPECT_TRUE(req.Stream);
    EXPECT_TRUE(stream.ok()) << stream.error().text;
    if (!stream) co_return;
    Drained got = co_await Drain(*stream);
    EXPECT_FALSE(got.err.has_value());
  });
  fake::RecordedRequest seen = fake_->LastUpstreamRequest();
  EXPECT_THAT(OurHeaderOrder(seen), ElementsAre("content-type", "authorization", "x-zelto-target"));
  EXPECT_FALSE(seen.Has("x-zelto-profile-id"));
  EXPECT_EQ(seen.Header("accept"), "text/event-stream");
  EXPECT_EQ(seen.Header("authorization"), "Bearer tok-2");
  EXPECT_THAT(seen.body, HasSubstr(R"("stream":true)"));
}

TEST_F(ZeltoClientTest, ErrorTexts) {
  unsigned short closedPort = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = acceptor.local_endpoint().port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  struct Case {
    const char* name;
    std::string endpoint;  // empty: the fake
    std::string directives;
    std::string whole;   // expected error of SendMessage (prefix when it ends in ": ")
    std::string stream;  // expected error of StreamMessage
  };
  const Case cases[] = {
      {"status 500", "", "status=500", R"(zelto API error 500: {"message":"fake status 500"})",
       R"(zelto API error 500: {"message":"fake status 500"})"},
      // Any status but 200 fails, 2xx ones included, with the body unchanged.
      {"status 201", "", "status=201 body=B", "zelto API error 201: B", "zelto API error 201: B"},
      {"status 429 raw body", "", "status=429 body=<slow&down>", "zelto API error 429: <slow&down>",
       "zelto API error 429: <slow&down>"},
      {"undecodable whole answer", "", Raw("{\"output\":5}"), "unmarshal response: ", ""},
      {"cut whole answer", "", "cut=0", "read response: ", ""},
      {"malformed endpoint", "not a url", "", "create request: ", "create request: "},
      {"connection refused", refused, "", "send request: ", "send stream request: "},
  };
  for (const Case& c : cases) {
    ClientConfig cfg = Config();
    if (!c.endpoint.empty()) cfg.Endpoint = c.endpoint;
    RunClient(cfg, [&](ZeltoClient& client) -> asio::awaitable<void> {
      auto expectError = [&](const std::optional<Error>& err, const std::string& want,
                             const char* call) {
        ASSERT_TRUE(err.has_value()) << c.name << " " << call;
        if (want.ends_with(": ")) {
          EXPECT_THAT(err->text, StartsWith(want)) << c.name << " " << call;
          EXPECT_GT(err->text.size(), want.size()) << c.name << " " << call;
        } else {
          EXPECT_EQ(err->text, want) << c.name << " " << call;
        }
      };
      wire::ZeltoRequest req = Scripted(c.directives);
      auto whole = co_await client.SendMessage("tok", req);
      expectError(whole.ok() ? std::nullopt : std::optional<Error>(whole.error()), c.whole,
                  "SendMessage");
      if (c.stream.empty()) co_return;
      auto stream = co_await client.StreamMessage("tok", req);
      expectError(stream.ok() ? std::nullopt : std::optional<Error>(stream.error()), c.stream,
                  "StreamMessage");
    });
  }
}

TEST_F(ZeltoClientTest, StreamDeliversEveryEventInOrder) {
  RunClient(Config(), [&](ZeltoClient& client) -> asio::awaitable<void> {
    wire::ZeltoRequest req = Scripted("events=250 usage=3,9", "abc");
    auto stream = co_await client.StreamMessage("tok", req);
    EXPECT_TRUE(stream.ok()) << stream.error().text;
    if (!stream) co_return;
    Drained got = co_await Drain(*stream);
    EXPECT_FALSE(got.err.has_value()) << got.err->text;
    std::vector<std::string> want = {"message_start", "content_block_start"};
    want.insert(want.end(), 250, "content_block_delta");
    want.insert(want.end(), {"content_block_stop", "message_delta", "message_stop"});
    EXPECT_EQ(got.Types(), want);
    std::string text;
    for (int i = 0; i < 250; ++i) text += "abc";  // each delta carries the block's whole text
    EXPECT_EQ(got.Text(), text);
    const wire::ZeltoStreamEvent& delta = got.events[got.events.size() - 2];
    EXPECT_EQ(delta.StopReason, "end_turn");
    EXPECT_TRUE(delta.Usage.has_value());
    EXPECT_EQ(delta.Usage.value_or(wire::ZeltoUsage{}).InputTokens, 3);
    EXPECT_EQ(delta.Usage.value_or(wire::ZeltoUsage{}).OutputTokens, 9);
  });
}

TEST_F(ZeltoClientTest, StreamLineFraming) {
  auto ev = [](const std::string& text) {
    return R"({"type":"content_block_delta","delta":{"type":"text_delta","text":")" + text +
           R"("}})";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string text;  // the deltas that arrive, joined
  };
  const Case cases[] = {
      {"lf and blank lines", "data: " + ev("a") + "\n\ndata: " + ev("b") + "\n\n", "ab"},
      {"crlf", "data: " + ev("a") + "\r\n\r\ndata: " + ev("b") + "\r\n", "ab"},
      {"last line without lf", "data: " + ev("a") + "\ndata: " + ev("b"), "ab"},
      {"no space after data:", "data:" + ev("x") + "\ndata: " + ev("a") + "\n", "a"},
      {"other fields and comments",
       "event: content_block_delta\n: keep-alive\nid: 1\ndata: " + ev("a") + "\n", "a"},
      {"done ends the stream", "data: " + ev("a") + "\ndata: [DONE]\ndata: " + ev("z") + "\n", "a"},
      {"done with crlf", "data: " + ev("a") + "\r\ndata: [DONE]\r\ndata: " + ev("z") + "\r\n", "a"},
      {"done with a trailing space is not the end",
       "data: " + ev("a") + "\ndata: [DONE] \ndata: " + ev("b") + "\n", "ab"},
      {"invalid json skipped", "data: " + ev("a") + "\ndata: {not json\ndata: " + ev("b") + "\n",
       "ab"},
      {"wrong kind skipped whole",
       "data: " + ev("a") +
           "\ndata: {\"type\":\"message_delta\",\"usage\":{\"inputTokens\":\"many\"}}" +
           "\ndata: {\"type\":5}\ndata: " + ev("b") + "\n",
       "ab"},
      {"no done: the body just ends", "data: " + ev("a") + "\n", "a"},
      {"empty body", "", ""},
  };
  for (const Case& c : cases) {
    RunClient(Config(), [&](ZeltoClient& client) -> asio::awaitable<void> {
      wire::ZeltoRequest req = Scripted(Raw(c.body));
      auto stream = co_await client.StreamMessage("tok", req);
      EXPECT_TRUE(stream.ok()) << c.name << ": " << stream.error().text;
      if (!stream) co_return;
      Drained got = co_await Drain(*stream);
      EXPECT_EQ(got.Text(), c.text) << c.name;
      EXPECT_FALSE(got.err.has_value()) << c.name << ": " << got.err->text;
    });
  }
}

TEST_F(ZeltoClientTest, DoneStopsReadingABodyThatNeverEnds) {
  // With "hold" the body stays open after [DONE]; a reader that kept reading would never finish.
  RunClient(Config(), [&](ZeltoClient& client) -> asio::awaitable<void> {
    wire::ZeltoRequest req = Scripted("hold", "one two");
    auto stream = co_await client.StreamMessage("tok", req);
    EXPECT_TRUE(stream.ok()) << stream.error().text;
    if (!stream) co_return;
    Drained got = co_await Drain(*stream);
    EXPECT_EQ(got.Text(), "one two");
    EXPECT_EQ(got.Types().back(), "message_stop");
    EXPECT_FALSE(got.err.has_value());
  });
}

// After [DONE] the reader reads the end of the body, so that the next exchange reuses the
// connection; one whose body goes on after [DONE] is closed instead.
TEST_F(ZeltoClientTest, AStreamEndedByDoneLeavesItsConnectionToTheNext) {
  struct Case {
    const char* name;
    std::string script;
    int connections;  // accepted by the fake over two streams
  };
  const Case cases[] = {
      {"body ends after done", "", 1},
      {"body held open after done", "hold", 2},
  };
  for (const Case& c : cases) {
    auto started = fake::FakeZelto::Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
    std::unique_ptr<fake::FakeZelto> fake = std::move(started.value());
    ClientConfig cfg = Config();
    cfg.Endpoint = fake->UpstreamURL();
    RunClient(cfg, [&](ZeltoClient& client) -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        wire::ZeltoRequest req = Scripted(c.script, "one two");
        auto stream = co_await client.StreamMessage("tok", req);
        EXPECT_TRUE(stream.ok()) << c.name << ": " << stream.error().text;
        if (!stream) co_return;
        Drained got = co_await Drain(*stream);
        EXPECT_EQ(got.Text(), "one two") << c.name;
        EXPECT_FALSE(got.err.has_value()) << c.name;
        // The reader reads the tail after the queue closed: wait until the connection is back.
        // (The held one never is; the next stream opens another meanwhile.)
        while (c.connections == 1 && client.Http().IdleConnections() == 0) co_await Yield();
      }
    });
    EXPECT_EQ(fake->ConnectionsAccepted(), c.connections) << c.name;
  }
}

TEST_F(ZeltoClientTest, ReadErrorsArriveAfterTheEventsReadSoFar) {
  struct Case {
    const char* name;
    std::string directives;
    std::vector<std::string> types;
    std::string err;  // substring; empty: no error
  };
  const Case cases[] = {
      {"cut after four events",
       "cut=4",
       {"message_start", "content_block_start", "content_block_delta", "content_block_delta"},
       " "},
      // With a line limit of 64 KiB (the built-in one is 10 MiB: the same code, 160 times the
      // bytes).
      {"line over the limit", "long=70k", {"message_start"}, "line too long"},
      {"line of twice the limit",
       "long=128k longat=3",
       {"message_start", "content_block_start", "content_block_delta"},
       "line too long"},
      // A long line under the limit is read whole.
      {"line just under the limit",
       "long=60k nostop",
       {"message_start", "ping", "content_block_start", "content_block_delta",
        "content_block_delta", "content_block_stop", "message_delta"},
       ""},
  };
  ClientConfig cfg = Config();
  cfg.MaxLineBytes = 64 * 1024;
  for (const Case& c : cases) {
    RunClient(cfg, [&](ZeltoClient& client) -> asio::awaitable<void> {
      wire::ZeltoRequest req = Scripted(c.directives, "one two");
      auto stream = co_await client.StreamMessage("tok", req);
      EXPECT_TRUE(stream.ok()) << c.name << ": " << stream.error().text;
      if (!stream) co_return;
      Drained got = co_await Drain(*stream);
      EXPECT_EQ(got.Types(), c.types) << c.name;
      if (c.err.empty()) {
        EXPECT_FALSE(got.err.has_value()) << c.name << ": " << got.err->text;
      } else {
        EXPECT_THAT(got.err.value_or(Error("none")).text, HasSubstr(c.err)) << c.name;
      }
    });
  }
}

// After its first event a stream is cut by silence (StreamIdle), not by the overall time-out.
TEST_F(ZeltoClientTest, SilenceCutsARunningStream) {
  ClientConfig cfg = Config();
  cfg.Timeout = 60s;
  cfg.StreamIdle = 1s;
  RunClient(cfg, [&](ZeltoClient& client) -> asio::awaitable<void> {
    wire::ZeltoRequest req = Scripted("hold nodone", "one two");
    auto stream = co_await client.StreamMessage("tok", req);
    EXPECT_TRUE(stream.ok()) << stream.error().text;
    if (!stream) co_return;
    Drained got = co_await Drain(*stream);
    EXPECT_EQ(got.Text(), "one two");
    EXPECT_EQ(got.Types().back(), "message_stop");
    EXPECT_THAT(got.err.value_or(Error("none")).text, HasSubstr("timed out"));
  });
}

TEST_F(ZeltoClientTest, NewTimeoutsHoldForTheExchangesThatBeginAfter) {
  ClientConfig cfg = Config();
  cfg.Timeout = 60s;
  cfg.StreamIdle = 60s;
  RunClient(cfg, [&](ZeltoClient& client) -> asio::awaitable<void> {
    client.SetTimeouts(1s, 60s);
    wire::ZeltoRequest slow = Scripted("delay=3000", "late");
    auto whole = co_await client.SendMessage("tok", slow);
    EXPECT_FALSE(whole.ok());
    if (whole) co_return;
    EXPECT_THAT(whole.error().text, HasSubstr("timed out"));
    client.SetTimeouts(60s, 1s);
    wire::ZeltoRequest silent = Scripted("hold nodone", "one two");
    auto stream = co_await client.StreamMessage("tok", silent);
    EXPECT_TRUE(stream.ok()) << stream.error().text;
    if (!stream) co_return;
    Drained got = co_await Drain(*stream);
    EXPECT_EQ(got.Text(), "one two");
    EXPECT_THAT(got.err.value_or(Error("none")).text, HasSubstr("timed out"));
  });
}

TEST_F(ZeltoClientTest, ReaderReadsTheUpstreamOnlyOnDemand) {
  RunClient(Config(), [&](ZeltoClient& client) -> asio::awaitable<void> {
    wire::ZeltoRequest req = Scripted("events=2000", "x");
    auto stream = co_await client.StreamMessage("tok", req);
    EXPECT_TRUE(stream.ok()) << stream.error().text;
    if (!stream) co_return;
    // Plenty of turns for a reader that did not wait for its consumer to read ahead.
    for (int i = 0; i < 20'000; ++i) co_await Yield();
    EXPECT_EQ(stream->Queued(), 0u);
    std::size_t deltas = 0;
    std::size_t taken = 0;
    while (std::optional<wire::ZeltoStreamEvent> event = co_await stream->Next()) {
      ++taken;
      deltas += event->Type == "content_block_delta" ? 1 : 0;
      // At most what one piece of the body held.
      EXPECT_LE(stream->Queued(), kEventQueueSize);
      if (taken % 50 == 0) {
        for (int i = 0; i < 200; ++i) co_await Yield();
        EXPECT_LE(stream->Queued(), kEventQueueSize);
      }
    }
    EXPECT_EQ(deltas, 2000u);
    EXPECT_EQ(taken, 2005u);
    EXPECT_FALSE(stream->Err().has_value());
  });
}

// A stream's waits share one timer, left armed from one wait to the next: a wait must end at its
// own deadline whether the timer was set for a later one (first case) or wakes it before its
// deadline (second case). The first waits take every event the upstream sends, before it holds.
TEST_F(ZeltoClientTest, LimitedWaitsEndAtTheirOwnDeadline) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    Clock::duration whileFlowing;  // each wait for the events that come
    Clock::duration then;          // the wait for an event that never comes
    Clock::duration atLeast;
    Clock::duration below;
  };
  const Case cases[] = {
      {"timer set for later", 20s, 100ms, 100ms, 10s},
      {"timer wakes too early", 1s, 2s, 2s, 60s},
  };
  for (const Case& c : cases) {
    RunClient(Config(), [&](ZeltoClient& client) -> asio::awaitable<void> {
      wire::ZeltoRequest req = Scripted("events=2 pace=100 hold nodone", "a b");
      auto stream = co_await client.StreamMessage("tok", req);
      EXPECT_TRUE(stream.ok()) << c.name << ": " << stream.error().text;
      if (!stream) co_return;
      for (;;) {
        auto polled = co_await stream->NextWithin(c.whileFlowing);
        EXPECT_TRUE(polled.event.has_value()) << c.name;
        if (!polled.event || polled.event->Type == "message_stop") break;
      }
      const auto start = Clock::now();
      auto polled = co_await stream->NextWithin(c.then);
      const auto took = Clock::now() - start;
      EXPECT_TRUE(polled.idle) << c.name;
      EXPECT_GE(took, c.atLeast) << c.name;
      EXPECT_LT(took, c.below) << c.name;
    });
  }
}

TEST_F(ZeltoClientTest, DroppingTheStreamStopsTheReaderAndReleasesTheTransfer) {
  struct Case {
    const char* name;
    std::string directives;
    bool takeWhatCame;  // the consumer takes every event sent, so the reader asks the upstream
  };
  const Case cases[] = {
      // The reader waits for the next piece of a body that never ends.
      {"reader waiting for the upstream", "hold nodone", true},
      // The reader waits for its consumer to ask for more.
      {"reader waiting for demand", "events=2000 hold", false},
  };
  for (const Case& c : cases) {
    RunClient(Config(), [&](ZeltoClient& client) -> asio::awaitable<void> {
      wire::ZeltoRequest req = Scripted(c.directives, "x");
      auto stream = co_await client.StreamMessage("tok", req);
      EXPECT_TRUE(stream.ok()) << c.name << ": " << stream.error().text;
      if (!stream) co_return;
      std::size_t taken = 0;
      while (c.takeWhatCame) {
        auto polled = co_await stream->NextWithin(std::chrono::milliseconds(100));
        if (!polled.event) {
          EXPECT_TRUE(polled.idle) << c.name;
          break;
        }
        ++taken;
      }
      EXPECT_EQ(taken, c.takeWhatCame ? 6u : 0u) << c.name;  // all a one-word answer holds
      for (int i = 0; i < 2000; ++i) co_await Yield();       // let the reader settle into its wait
      ZeltoEventStream gone = std::move(*stream);
      // Leaving here destroys it; Run then fails unless the reader ends and the transfer goes.
    });
  }
}

// ---- Caps, against scripted loopback servers ----

using testing::ScriptedPeer;
using testing::ScriptedRequest;
using testing::ScriptedServer;

std::string httpAnswer(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string chunkedHead(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nTransfer-Encoding: chunked\r\n\r\n";
}

std::string chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size) + std::string(bytes) + "\r\n";
}

// A whole answer's JSON of exactly `size` bytes (at least 17).
std::string wholeJSON(std::size_t size) {
  return R"({"stopReason":")" + std::string(size - 17, 'x') + R"("})";
}

// Bytes that show which part of a body was kept.
std::string pattern(std::size_t size) {
  std::string out(size, '0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('0' + i % 10);
  return out;
}

enum class After { kKeepOpen, kClose, kStall };

asio::awaitable<void> WriteThen(ScriptedPeer& peer, std::string bytes, After after) {
  co_await peer.Write(std::move(bytes));
  if (after == After::kClose) peer.Close();
  if (after == After::kStall) co_await peer.Stall();
}

// The first request gets `first` (then `after`); every later one a small whole answer, "ok".
ScriptedServer::Script FirstThenOk(std::string first, After after) {
  return [first = std::move(first), after](ScriptedPeer& peer, ScriptedRequest request) {
    if (request.connection == 0 && request.index == 0) return WriteThen(peer, first, after);
    return WriteThen(peer, httpAnswer(200, R"({"stopReason":"ok"})"), After::kKeepOpen);
  };
}

ClientConfig ScriptedConfig(const ScriptedServer& server) {
  ClientConfig cfg;
  cfg.Endpoint = server.Url("/");
  cfg.Timeout = 3s;  // a client that waited for what it should not read would end in "timed out"
  return cfg;
}

// After the case's exchange, one more on the same client: it reuses the connection only when the
// case left it clean.
asio::awaitable<void> ExpectOkAfter(ZeltoClient& client, const char* name) {
  wire::ZeltoRequest req = Scripted("");
  auto next = co_await client.SendMessage("tok", req);
  EXPECT_TRUE(next.ok()) << name << ": " << next.error().text;
  if (next) {
    EXPECT_EQ(next->StopReason, "ok") << name;
  }
}

TEST(ZeltoClientCapsTest, WholeAnswerCap) {
  constexpr std::int64_t kCap = 1000;
  const std::string tooLarge = "read response: answer larger than 1000 bytes";
  struct Case {
    const char* name;
    std::int64_t cap;  // ClientConfig::MaxResponseBytes
    ScriptedServer::Script script;
    std::string err;  // empty: success
    int connections;  // 1: the connection was reused by the next exchange
  };
  std::vector<Case> cases = {
      {"just under the cap", kCap, FirstThenOk(httpAnswer(200, wholeJSON(999)), After::kKeepOpen),
       "", 1},
      {"at the cap", kCap, FirstThenOk(httpAnswer(200, wholeJSON(1000)), After::kKeepOpen), "", 1},
      {"declared one over", kCap, FirstThenOk(httpAnswer(200, wholeJSON(1001)), After::kKeepOpen),
       tooLarge, 2},
      // Fails on the declared length alone, without waiting for a body that never comes.
      {"declared far over, body never sent", kCap,
       FirstThenOk("HTTP/1.1 200 X\r\nContent-Length: 1000000000\r\n\r\n{", After::kStall),
       tooLarge, 2},
      {"chunked one over", kCap,
       FirstThenOk(chunkedHead(200) + chunk(wholeJSON(1001)) + chunk(""), After::kKeepOpen),
       tooLarge, 2},
      // Stops at the byte past the cap of a body that never ends.
      {"chunked over, never ending", kCap,
       FirstThenOk(chunkedHead(200) + chunk(std::string(600, ' ')) + chunk(std::string(600, ' ')),
                   After::kStall),
       tooLarge, 2},
      {"until close, over", kCap,
       FirstThenOk("HTTP/1.1 200 X\r\n\r\n" + wholeJSON(5000), After::kClose), tooLarge, 2},
      // A cap of zero or less is the built-in 64 MiB.
      {"zero is the default", 0,
       FirstThenOk("HTTP/1.1 200 X\r\nContent-Length: 67108865\r\n\r\n", After::kStall),
       "read response: answer larger than 67108864 bytes", 2},
      {"negative is the default", -1,
       FirstThenOk("HTTP/1.1 200 X\r\nContent-Length: 67108865\r\n\r\n", After::kStall),
       "read response: answer larger than 67108864 bytes", 2},
  };
  for (auto& c : cases) {
    ScriptedServer server(c.script);
    ClientConfig cfg = ScriptedConfig(server);
    cfg.MaxResponseBytes = c.cap;
    RunClient(cfg, [&](ZeltoClient& client) -> asio::awaitable<void> {
      wire::ZeltoRequest req = Scripted("");
      auto whole = co_await client.SendMessage("tok", req);
      if (c.err.empty()) {
        EXPECT_TRUE(whole.ok()) << c.name << ": " << whole.error().text;
      } else {
        EXPECT_FALSE(whole.ok()) << c.name;
        if (!whole) {
          EXPECT_EQ(whole.error().text, c.err) << c.name;
        }
      }
      co_await ExpectOkAfter(client, c.name);
    });
    EXPECT_EQ(server.Connections(), c.connections) << c.name;
  }
}

TEST(ZeltoClientCapsTest, ErrorBodiesAreCutTo64KiB) {
  const std::string big = pattern(kMaxErrorBodyBytes + 4096);
  const std::string kept = big.substr(0, kMaxErrorBodyBytes);
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::string text;  // the error's text
    int connections;   // 1: the connection was reused by the next exchange
  };
  std::vector<Case> cases = {
      {"small body, as before", FirstThenOk(httpAnswer(500, "<slow&down>"), After::kKeepOpen),
       "zelto API error 500: <slow&down>", 1},
      {"body of exactly 64 KiB", FirstThenOk(httpAnswer(503, kept), After::kKeepOpen),
       "zelto API error 503: " + kept, 1},
      {"declared body over 64 KiB", FirstThenOk(httpAnswer(500, big), After::kKeepOpen),
       "zelto API error 500: " + kept, 2},
      // The rest is not read: a body that never ends does not hold the answer back.
      {"chunked body that never ends", FirstThenOk(chunkedHead(429) + chunk(big), After::kStall),
       "zelto API error 429: " + kept, 2},
      // Every status but 200 is an error, 2xx ones included; so is its body.
      {"status 201", FirstThenOk(httpAnswer(201, big), After::kKeepOpen),
       "zelto API error 201: " + kept, 2},
  };
  for (bool streamed : {false, true}) {
    for (auto& c : cases) {
      ScriptedServer server(c.script);
      const std::string name = std::string(c.name) + (streamed ? " (stream)" : " (whole)");
      RunClient(ScriptedConfig(server), [&](ZeltoClient& client) -> asio::awaitable<void> {
        wire::ZeltoRequest req = Scripted("");
        std::optional<Error> err;
        if (streamed) {
          auto stream = co_await client.StreamMessage("tok", req);
          if (!stream) err = stream.error();
        } else {
          auto whole = co_await client.SendMessage("tok", req);
          if (!whole) err = whole.error();
        }
        EXPECT_TRUE(err.has_value()) << name;
        if (err) {
          EXPECT_EQ(err->text.size(), c.text.size()) << name;
          EXPECT_TRUE(err->text == c.text) << name << ": " << err->text.substr(0, 80);
        }
        co_await ExpectOkAfter(client, name.c_str());
      });
      EXPECT_EQ(server.Connections(), c.connections) << name;
    }
  }
}

// Stream lines of `count` events, each a text delta whose JSON is exactly `size` bytes.
std::string deltaLines(std::size_t count, std::size_t size, char fill = 'x') {
  const std::string head = R"({"type":"content_block_delta","delta":{"type":"text_delta","text":")";
  const std::string tail = R"("}})";
  std::string line =
      "data: " + head + std::string(size - head.size() - tail.size(), fill) + tail + "\n";
  std::string out;
  out.reserve(line.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += line;
  return out;
}

std::atomic<bool> bigStreamWritten{false};

asio::awaitable<void> WriteBigStream(ScriptedPeer& peer, std::string body) {
  co_await peer.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
  co_await peer.Write(std::move(body));
  bigStreamWritten = true;
}

TEST(ZeltoClientCapsTest, StreamQueueStaysUnderItsByteCapWhileTheConsumerDoesNotRead) {
  // Smaller than what one piece of the body holds (some 500 bytes as the client reads them), so
  // without the byte cap the queue would hold more.
  constexpr std::size_t kCap = 250;
  constexpr std::size_t kEvent = 100;       // bytes of each event's JSON
  constexpr std::size_t kEvents = 160'000;  // 16 MB: more than socket buffers hold
  bigStreamWritten = false;
  ScriptedServer server([](ScriptedPeer& peer, ScriptedRequest) {
    return WriteBigStream(peer, deltaLines(kEvents, kEvent));
  });
  ClientConfig cfg = ScriptedConfig(server);
  cfg.Timeout = 60s;
  cfg.MaxStreamQueueBytes = kCap;
  RunClient(cfg, [&](ZeltoClient& client) -> asio::awaitable<void> {
    wire::ZeltoRequest req = Scripted("");
    auto stream = co_await client.StreamMessage("tok", req);
    EXPECT_TRUE(stream.ok()) << stream.error().text;
    if (!stream) co_return;
    std::size_t most = 0;
    for (int taken = 0; taken < 300; ++taken) {
      auto event = co_await stream->Next();
      EXPECT_TRUE(event.has_value());
      if (!event) co_return;
      // The consumer stalls: a reader free to run ahead has every chance to.
      for (int i = 0; i < 200; ++i) co_await Yield();
      most = std::max(most, stream->QueuedBytes());
      EXPECT_LE(stream->QueuedBytes(), kCap) << "after event " << taken;
      EXPECT_EQ(stream->QueuedBytes(), stream->Queued() * kEvent) << "after event " << taken;
    }
    // The reader did fill the queue up to the cap: the bound above was not met by doing nothing.
    EXPECT_GT(most, kCap - kEvent);
    // What the client did not read is still at the upstream.
    EXPECT_FALSE(bigStreamWritten.load());
    // Leaving drops the stream, which stops the reader and closes the connection.
  });
}

TEST(ZeltoClientCapsTest, EventsLargerThanTheByteCapStillPass) {
  constexpr std::size_t kCap = 1000;
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::size_t> sizes;  // the text sizes of the events that arrive, in order
    std::string err;                 // substring; empty: no error
  };
  // The text of a delta event of `size` JSON bytes is size - 70 bytes long.
  const Case cases[] = {
      {"one large event after small ones in the same piece",
       deltaLines(5, 100, 'a') + deltaLines(1, 8000, 'b') + deltaLines(2, 100, 'c') +
           "data: [DONE]\n",
       {30, 30, 30, 30, 30, 7930, 30, 30},
       ""},
      // A line gathered over many pieces of the body.
      {"event of 200 KB",
       deltaLines(1, 100, 'a') + deltaLines(1, 200'000, 'b') + deltaLines(1, 100, 'c'),
       {30, 199'930, 30},
       ""},
      {"large events in a row",
       deltaLines(3, 5000, 'b') + "data: [DONE]\n",
       {4930, 4930, 4930},
       ""},
  };
  for (const Case& c : cases) {
    ScriptedServer server(FirstThenOk(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body,
        After::kKeepOpen));
    ClientConfig cfg = ScriptedConfig(server);
    cfg.MaxStreamQueueBytes = kCap;
    RunClient(cfg, [&](ZeltoClient& client) -> asio::awaitable<void> {
      wire::ZeltoRequest req = Scripted("");
      auto stream = co_await client.StreamMessage("tok", req);
      EXPECT_TRUE(stream.ok()) << c.name << ": " << stream.error().text;
      if (!stream) co_return;
      std::vector<std::size_t> sizes;
      while (std::optional<wire::ZeltoStreamEvent> event = co_await stream->Next()) {
        sizes.push_back(event->Delta.Text.size());
        for (int i = 0; i < 50; ++i) co_await Yield();
        // Under the cap, or one event alone.
        EXPECT_TRUE(stream->QueuedBytes() <= kCap || stream->Queued() == 1)
            << c.name << ": " << stream->QueuedBytes() << " bytes in " << stream->Queued();
      }
      EXPECT_EQ(sizes, c.sizes) << c.name;
      EXPECT_FALSE(stream->Err().has_value()) << c.name << ": " << stream->Err()->text;
    });
  }
}

// The account's proxy, passed with each call, to an upstream over HTTPS.
TEST(ZeltoClientProxyTest, ExchangesGoThroughTheGivenProxyOnly) {
  testing::TestCertificates certs;
  fake::FakeZeltoOptions options;
  options.certFile = certs.localhost.certFile;
  options.keyFile = certs.localhost.keyFile;
  auto started = fake::FakeZelto::Start(options);
  ASSERT_TRUE(started.ok()) << started.error().text;
  std::unique_ptr<fake::FakeZelto> fake = std::move(started.value());
  testing::ConnectProxy proxy(testing::ProxyCredentials{"acct", "s3cret"});
  const std::string target = "localhost:" + std::to_string(fake->Port());
  const std::string proxyAt = "127.0.0.1:" + std::to_string(proxy.Port());
  ClientConfig cfg;
  cfg.Endpoint = fake->UpstreamURL();
  cfg.CAFile = certs.caFile;
  cfg.Timeout = 30s;
  int tunnelsBeforeDirect = 0;
  RunClient(cfg, [&](ZeltoClient& client) -> asio::awaitable<void> {
    const std::string viaProxy = proxy.Url("acct:s3cret");
    wire::ZeltoRequest req = Scripted("");
    auto whole = co_await client.SendMessage("tok", req, viaProxy);
    EXPECT_TRUE(whole.ok()) << whole.error().text;
    auto stream = co_await client.StreamMessage("tok", req, viaProxy);
    EXPECT_TRUE(stream.ok()) << stream.error().text;
    if (stream) {
      Drained got = co_await Drain(*stream);
      EXPECT_FALSE(got.err.has_value());
      EXPECT_EQ(got.Text(), "hello world");
    }
    tunnelsBeforeDirect = proxy.Tunnels(target);
    auto direct = co_await client.SendMessage("tok", req);
    EXPECT_TRUE(direct.ok()) << direct.error().text;

    auto refused = co_await client.SendMessage("tok", req, proxy.Url("acct:not-s3cret"));
    EXPECT_FALSE(refused.ok());
    if (!refused) {
      EXPECT_EQ(refused.error().text,
                "send request: connect proxy " + proxyAt + ": proxy answered 407");
    }
    auto refusedStream = co_await client.StreamMessage("tok", req, proxy.Url("acct:not-s3cret"));
    EXPECT_FALSE(refusedStream.ok());
    if (!refusedStream) {
      EXPECT_EQ(refusedStream.error().text,
                "send stream request: connect proxy " + proxyAt + ": proxy answered 407");
    }
    auto malformed = co_await client.SendMessage("tok", req, "socks5://acct:s3cret@127.0.0.1:1");
    EXPECT_FALSE(malformed.ok());
    if (!malformed) {
      EXPECT_EQ(malformed.error().text,
                "create request: proxy url: unsupported scheme \"socks5\": only http:// proxies");
    }
  });
  EXPECT_GE(tunnelsBeforeDirect, 1);
  EXPECT_EQ(proxy.Tunnels(target), tunnelsBeforeDirect) << "the direct exchange used the proxy";
  EXPECT_EQ(fake->UpstreamRequests(), 3u);
  EXPECT_EQ(fake->ConnectionsAccepted(), static_cast<std::uint64_t>(tunnelsBeforeDirect) + 1)
      << "every proxied exchange came through a tunnel, the direct one on its own connection";
}

}  // namespace
}  // namespace zg::upstream
