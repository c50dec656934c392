#include "upstream/zelto_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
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
  asio::io_context io(1);
  std::exception_ptr failure;
  asio::co_spawn(io, RunBody(std::move(cfg), io.get_executor(), std::move(body)),
                 [&](std::exception_ptr e) { failure = e; });
  io.run_for(kWatchdog);
  EXPECT_TRUE(io.stopped()) << "work was left running on the io_context";
  if (failure) std::rethrow_exception(failure);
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

// The headers the client sets itself. (libcurl adds Host, Content-Length and, unless told
// otherwise, "Accept: */*".)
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
      {"line over 10 MiB", "long=11m", {"message_start"}, "line too long"},
      {"line of 20 MiB",
       "long=20m longat=3",
       {"message_start", "content_block_start", "content_block_delta"},
       "line too long"},
      // A long line under the limit is read whole.
      {"line of 9 MiB",
       "long=9m nostop",
       {"message_start", "ping", "content_block_start", "content_block_delta",
        "content_block_delta", "content_block_stop", "message_delta"},
       ""},
  };
  for (const Case& c : cases) {
    RunClient(Config(), [&](ZeltoClient& client) -> asio::awaitable<void> {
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

TEST_F(ZeltoClientTest, OverallTimeOutCutsARunningStream) {
  ClientConfig cfg = Config();
  cfg.Timeout = 1s;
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
      for (int i = 0; i < 2000; ++i) co_await Yield();  // let the reader settle into its wait
      ZeltoEventStream gone = std::move(*stream);
      // Leaving here destroys it; Run then fails unless the reader ends and the transfer goes.
    });
  }
}

}  // namespace
}  // namespace zg::upstream
