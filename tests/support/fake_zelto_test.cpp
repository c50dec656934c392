// Checks that the fake Zelto service answers the scripts that other tests rely on.
#include "fake_zelto/fake_zelto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/wait_for.h"

namespace zg::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// What both clients below, the fixture's plain one and TlsClient, hand back for one POST. Look at
// ec before the rest: after a failed read, status and body hold whatever the parser had by then,
// so a stream cut short can still show a status, and a reset connection leaves the parser's
// default there.
struct Reply {
  boost::system::error_code ec;  // set when the answer did not arrive whole
  // Stays 0 when TlsClient::Post fails while writing, as it returns before reading an answer.
  int status = 0;
  std::string body;
};

// Runs a new fake for each test, so exchange counts, queued behaviours, gates and usage sums start
// from nothing and a test can compare them with exact numbers. Token and Chat shape the two kinds
// of request and both send them through Post.
class FakeZeltoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeZeltoOptions options;
    options.threads = 2;  // the multi-threaded mode is the one benchmarks use
    auto started = FakeZelto::Start(options);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use a
    // null fake_.
    ASSERT_TRUE(started.ok()) << started.error().text;
    fake_ = std::move(*started);
  }

  // Sends one POST on a connection of its own and blocks until the answer is whole or fails. The
  // io_context and socket are local, so several threads may call it at once, as the gate test
  // does. Connecting and writing throw on failure; a failed read is reported in Reply::ec, because
  // some tests provoke it on purpose.
  Reply Post(const std::string& target, const std::string& body,
             const std::map<std::string, std::string>& headers = {}) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), fake_->Port()));
    http::request<http::string_body> req(http::verb::post, target, 11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    http::write(sock, req);
    Reply reply;
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast's default limit for a response body is 8 MiB, which the answer to "long=20m" exceeds;
    // without this the read would end in a body_limit error.
    parser.body_limit(64u << 20);
    http::read(sock, buffer, parser, reply.ec);
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    return reply;
  }

  // The token goes into the form body as given, so the caller percent-encodes it: "%3B" for ";",
  // "%3D" for "=" and "%2B" for "+", since a bare "+" in a form means a space. The fake's
  // in-process calls take the decoded spelling, such as TokenExchanges("rt+a") for "rt%2Ba".
  Reply Token(const std::string& encodedRefreshToken) {
    return Post("/oauth2/token",
                "client_id=zelto-cli&grant_type=refresh_token&refresh_token=" + encodedRefreshToken,
                {{"Content-Type", "application/x-www-form-urlencoded"}});
  }

  static std::string ChatBody(const std::string& userText, bool stream) {
    // Serializing the text as a JSON string adds its quotes and escapes what is inside, so the
    // newline that parts a "script:" line from the reply text, and quotes within a tool input,
    // reach the fake intact.
    return R"({"messages":[{"role":"user","content":[{"type":"text","text":)" +
           boost::json::serialize(boost::json::string(userText)) +
           R"(}]}],"modelId":"m","stream":)" + (stream ? "true" : "false") + "}";
  }

  // A script can travel in two ways: as the first line of the user text, or in the X-Fake-Script
  // header, which leaves the text itself free of directives. The bearer token here comes from no
  // earlier exchange; the fake takes it all the same.
  Reply Chat(const std::string& userText, bool stream, const std::string& headerScript = "") {
    std::string body = ChatBody(userText, stream);
    std::map<std::string, std::string> headers{{"Authorization", "Bearer at-x-1"}};
    if (!headerScript.empty()) headers["X-Fake-Script"] = headerScript;
    return Post("/", body, headers);
  }

  std::unique_ptr<FakeZelto> fake_;
};

// Follows one token through its exchanges: the access token is built from the refresh token, with
// "+" turned into "_", and ends in the number of times that token was exchanged, so "rt+a" yields
// at-rt_a-1 and then at-rt_a-2.
TEST_F(FakeZeltoTest, TokenAnswersCountsAndScripts) {
  Reply first = Token("rt%2Ba");  // form-decoded to "rt+a"
  ASSERT_FALSE(first.ec);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"access_token":"at-rt_a-1","token_type":"Bearer","expires_in":3600,)"
                        R"("id_token":"id-rt_a"})");
  EXPECT_EQ(Token("rt%2Ba").body.find("at-rt_a-2") != std::string::npos, true);
  EXPECT_EQ(fake_->TokenExchanges("rt+a"), 2u);
  EXPECT_EQ(fake_->LastTokenRequest().Header("content-type"), "application/x-www-form-urlencoded");

  // Directives carried by the refresh token: a fraction and a rotated token.
  Reply rotated = Token("b%3Bexpires%3D3600.5%3Brotate%3Dnew");
  EXPECT_NE(rotated.body.find(R"("expires_in":3600.5,"refresh_token":"new")"), std::string::npos)
      << rotated.body;

  // The in-process API wins, and a queued behaviour is used once.
  fake_->SetTokenBehavior("c", TokenBehavior::Status(503, "try later"));
  // The standing 503 is set first and the queued answer second, so the order of the two replies
  // shows the queue being used up before the standing behaviour returns.
  fake_->QueueTokenBehavior("c", TokenBehavior::Of(TokenBehavior::Kind::kNonJSON));
  EXPECT_EQ(Token("c").body, "<html>this is not json</html>");
  Reply failed = Token("c");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "try later");

  fake_->SetTokenBehavior("d", TokenBehavior::Of(TokenBehavior::Kind::kReset));
  // A reset brings no answer, so the error code is the one thing to check.
  EXPECT_TRUE(Token("d").ec);
  // Failed exchanges count as well: two for "rt+a", one for "b", two for "c" (not JSON, then 503)
  // and the reset one for "d" make 6.
  EXPECT_EQ(fake_->TotalTokenExchanges(), 6u);
}

// Walks a chain from "a" to "a~1" to "a~2", first with reuse allowed and then with retired tokens
// refused. The order matters: the tokens refused later were rotated away by the calls made at the
// start.
TEST_F(FakeZeltoTest, RotationChainsAndRetiredTokens) {
  // "rotate=+" hands out the next token of a chain, which carries the same directives.
  Reply first = Token("a%3Brotate%3D%2B%3Bexpires%3D1");
  EXPECT_NE(first.body.find(R"("refresh_token":"a~1;rotate=+;expires=1")"), std::string::npos)
      << first.body;
  Reply second = Token("a~1%3Brotate%3D%2B%3Bexpires%3D1");
  EXPECT_NE(second.body.find(R"("refresh_token":"a~2;rotate=+;expires=1")"), std::string::npos)
      << second.body;

  // Off by default: a rotated-away token still works.
  EXPECT_EQ(Token("a%3Brotate%3D%2B%3Bexpires%3D1").status, 200);

  // The switch also covers rotations made before it was turned on: "a" and "a~1" were both
  // exchanged earlier and are refused from here on.
  fake_->RejectRotatedTokens(true);
  for (const char* retired :
       {"a%3Brotate%3D%2B%3Bexpires%3D1", "a~1%3Brotate%3D%2B%3Bexpires%3D1"}) {
    Reply refused = Token(retired);
    EXPECT_EQ(refused.status, 400) << retired;
    EXPECT_NE(refused.body.find(R"("error":"invalid_grant")"), std::string::npos) << refused.body;
  }
  // The latest token still works, and rotates on; a queued behaviour waits for a valid token.
  fake_->QueueTokenBehavior("a~1;rotate=+;expires=1", TokenBehavior::Status(503, "later"));
  // The answer is 400 and not the queued 503, which shows that the check for a retired token comes
  // before the queue is looked at.
  EXPECT_EQ(Token("a~1%3Brotate%3D%2B%3Bexpires%3D1").status, 400);
  EXPECT_EQ(Token("a~2%3Brotate%3D%2B%3Bexpires%3D1").status, 200);
  // The exchange just before rotated "a~2" away, so the same token is good for one use once
  // retired tokens are refused.
  EXPECT_EQ(Token("a~2%3Brotate%3D%2B%3Bexpires%3D1").status, 400);
  // A fixed rotation retires its token too; a token never rotated is not affected.
  EXPECT_EQ(Token("b%3Brotate%3Dc").status, 200);
  EXPECT_EQ(Token("b%3Brotate%3Dc").status, 400);
  EXPECT_EQ(Token("plain").status, 200);
  EXPECT_EQ(Token("plain").status, 200);
}

// The generation belongs to the name before the first ";" and the directives after it are carried
// over unchanged. Digits after the last "~" are read as a number, hence "a~9" becomes "a~10"; when
// what follows "~" is empty or not a number, "~1" is appended to the whole name.
TEST(FakeZeltoScript, NextChainToken) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a", "a~1"},
      {"a;rotate=+", "a~1;rotate=+"},
      {"a~1;rotate=+;expires=1", "a~2;rotate=+;expires=1"},
      {"a~9", "a~10"},
      {"a~x;rotate=+", "a~x~1;rotate=+"},  // not a generation: a name of its own
      {"a~", "a~~1"},
  };
  for (const auto& c : cases) EXPECT_EQ(NextChainToken(c.in), c.out) << c.in;
}

TEST_F(FakeZeltoTest, UpstreamWholeAnswersAndErrors) {
  Reply noBearer = Post("/", "{}");
  EXPECT_EQ(noBearer.status, 401);
  EXPECT_EQ(noBearer.body, R"({"message":"missing or invalid bearer token"})");

  Reply echo = Chat("hello world", false);
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(
      echo.body,
      R"({"output":{"message":{"role":"assistant","content":[{"type":"text","text":)"
      R"("hello world"}]}},"stopReason":"end_turn","usage":{"inputTokens":2,"outputTokens":2}})");

  // "blocks=0" drops the text block, so the "x" after the script line does not appear. The id is
  // checked by its prefix alone because default ids are numbered across the process, and the
  // number depends on which tests ran before.
  Reply tool = Chat("script: tool=get_weather input={\"city\":\"Paris\"} blocks=0\nx", false);
  EXPECT_NE(tool.body.find(R"({"type":"tool_use","tool_use_id":"toolu_fake_)"), std::string::npos);
  EXPECT_NE(tool.body.find(
                R"("name":"get_weather","input":{"city":"Paris"}}]}},"stopReason":"tool_use")"),
            std::string::npos)
      << tool.body;

  Reply limited = Chat("hi", false, "status=429 message=slow_down");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"message":"slow_down"})");

  // An unknown directive is refused, not ignored, so a misspelt script shows up as a 400 in the
  // test that sent it.
  EXPECT_EQ(Chat("script: bogus=1", false).status, 400);
  EXPECT_EQ(fake_->LastUpstreamRequest().Header("authorization"), "Bearer at-x-1");
}

TEST_F(FakeZeltoTest, UpstreamStreams) {
  Reply whole = Chat("script: events=2\nab", true);
  ASSERT_FALSE(whole.ec);
  EXPECT_NE(whole.body.find("data: {\"type\":\"message_start\""), std::string::npos);
  // The match runs past the blank line into the next "data: ", so it checks the event framing as
  // well as the delta, and that "ab" arrived in one piece.
  EXPECT_NE(whole.body.find(R"("delta":{"type":"text_delta","text":"ab"}})"
                            "\n\ndata: "),
            std::string::npos);
  EXPECT_TRUE(whole.body.ends_with("data: {\"type\":\"message_stop\"}\n\ndata: [DONE]\n\n"));

  // Cut after message_start and the first block start: the chunked body never ends.
  Reply cut = Chat("script: cut=2 invalid=1\nab", true);
  EXPECT_TRUE(cut.ec);

  Reply longLine = Chat("script: long=20m nodone\nab", true);
  ASSERT_FALSE(longLine.ec);
  std::size_t start = longLine.body.find("data: {\"type\":\"ping\"");
  ASSERT_NE(start, std::string::npos);
  // The length is counted from the "d" of "data: " up to but not including the newline, so the
  // scripted size covers the prefix too: 20 MiB, or 20971520 bytes.
  EXPECT_EQ(longLine.body.find('\n', start) - start, 20u << 20);
  EXPECT_TRUE(longLine.body.ends_with("data: {\"type\":\"message_stop\"}\n\n"));
}

// Holds answers at three gates: "g" for two whole answers, "s" for a stream that has begun and "h"
// for a client that leaves. Each wait on GateWaiting makes sure the fake has reached the gate
// before the test goes on, and the different usage numbers let the final sums tell which answers
// were counted.
TEST_F(FakeZeltoTest, AnswersWaitAtTheirGateUntilItOpens) {
  // Two whole answers held before their status line.
  std::vector<Reply> held(2);
  std::vector<std::thread> clients;
  for (auto& r : held)
    clients.emplace_back([&] { r = Chat("script: gate=g usage=3,4\nab", false); });
  ASSERT_TRUE(testing::WaitFor([&] { return fake_->GateWaiting("g") == 2; }));
  // Usage is added when an answer goes out, so the two still at the gate do not count yet.
  EXPECT_EQ(fake_->ReportedUsage().answers, 0u);

  // A stream held after its message_start.
  asio::io_context ioc;
  // A bare socket, because Post would block until the whole answer had arrived and this stream has
  // to be looked at halfway. The text collected therefore includes the response head and the chunk
  // framing.
  tcp::socket stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), fake_->Port()));
  http::request<http::string_body> req(http::verb::post, "/", 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer at-x-1");
  req.body() = ChatBody("script: gate=s usage=1,2\nab", true);
  req.prepare_payload();
  http::write(stream, req);
  std::string got;
  while (got.find("message_start") == std::string::npos) {
    char buf[4096];
    got.append(buf, stream.read_some(asio::buffer(buf)));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return fake_->GateWaiting("s") == 1; }));
  EXPECT_EQ(got.find("content_block_start"), std::string::npos) << got;

  // A held answer whose client leaves is dropped, unwritten.
  {
    tcp::socket gone(ioc);
    gone.connect(stream.remote_endpoint());
    // The request is reused with its host and authorization fields; the new body needs
    // prepare_payload again, or Content-Length would still describe the old one. Usage of 100,100
    // would stand out in the sums if this answer were counted.
    req.body() = ChatBody("script: gate=h usage=100,100\nab", false);
    req.prepare_payload();
    http::write(gone, req);
    // The client may leave only once its answer is at the gate. The closing brace then destroys
    // the socket, which closes the connection.
    ASSERT_TRUE(testing::WaitFor([&] { return fake_->GateWaiting("h") == 1; }));
  }
  EXPECT_TRUE(testing::WaitFor([&] { return fake_->GateWaiting("h") == 0; }));

  fake_->OpenGate("g");
  // Joining comes before reading the replies, as the threads write them until they end.
  for (auto& t : clients) t.join();
  for (const auto& r : held) {
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("usage":{"inputTokens":3,"outputTokens":4})"), std::string::npos)
        << r.body;
  }
  EXPECT_EQ(Chat("script: gate=g usage=5,7\nab", false).status, 200) << "an open gate holds none";
  fake_->OpenGate("s");
  boost::system::error_code ec;
  for (;;) {
    char buf[4096];
    std::size_t n = stream.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
    // The connection may be kept alive after the answer, so waiting for it to close could block;
    // the empty last chunk marks the end instead.
    if (got.ends_with("\r\n0\r\n\r\n")) break;  // the chunked body's end
  }
  EXPECT_NE(got.find("message_stop"), std::string::npos) << got;
  const FakeZelto::UsageSum sum = fake_->ReportedUsage();
  // The four are the two held at "g", the later one that found "g" open, and the stream, which
  // gives 3+3+5+1 = 12 input and 4+4+7+2 = 17 output tokens.
  EXPECT_EQ(sum.answers, 4u) << "the dropped answer is not counted";
  EXPECT_EQ(sum.inputTokens, 3 + 3 + 5 + 1);
  EXPECT_EQ(sum.outputTokens, 4 + 4 + 7 + 2);
}

// Sends whole, streamed and whole answers in turn, so ids drawn by both forms are compared with
// each other. "toolid=fixed" follows tool b and belongs to it, which leaves a and c with default
// ids: two from each of three answers, six in all.
TEST_F(FakeZeltoTest, DefaultToolIdsNeverRepeatWithinTheProcess) {
  auto ids = [](const std::string& body) {
    std::vector<std::string> out;
    constexpr std::string_view kKey = R"("tool_use_id":")";
    // Stepping past the key before cutting out the id also moves the next search on; without that
    // it would find the same key again. A body without ids gives an empty list.
    for (std::size_t at = body.find(kKey); at != std::string::npos; at = body.find(kKey, at)) {
      at += kKey.size();
      out.push_back(body.substr(at, body.find('"', at) - at));
    }
    return out;
  };
  std::vector<std::string> seen;
  for (bool stream : {false, true, false}) {
    Reply r = Chat("script: tool=a tool=b toolid=fixed tool=c blocks=0\nx", stream);
    ASSERT_EQ(r.status, 200) << r.body;
    auto got = ids(r.body);
    ASSERT_EQ(got.size(), 3u) << r.body;
    EXPECT_EQ(got[1], "fixed");
    seen.push_back(got[0]);
    seen.push_back(got[2]);
  }
  // Sorting puts equal ids side by side, which adjacent_find needs to notice a repeat.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  for (const auto& id : seen) EXPECT_TRUE(id.starts_with("toolu_fake_")) << id;
}

// One request body whose last user message is `text`.
std::string UserBody(const std::string& text, bool stream) {
  return R"({"messages":[{"role":"user","content":[{"type":"text","text":)" +
         boost::json::serialize(boost::json::string(text)) + R"(}]}],"stream":)" +
         (stream ? "true" : "false") + "}";
}

// The answer to `text` as one string: the whole body, or the stream lines joined by newlines.
std::string Answer(const std::string& text, bool stream, std::uint64_t toolSeq) {
  auto plan = PlanUpstream(UserBody(text, stream), "");
  // A refused script becomes text as well, so a table row can expect "error: bad value for tool"
  // in the same way as a piece of a normal answer.
  if (!plan.ok()) return "error: " + plan.error().text;
  if (!stream) return BuildWholeAnswer(*plan, toolSeq);
  std::string out;
  for (const auto& line : BuildStreamLines(*plan, toolSeq)) out.append(line.text).append("\n");
  return out;
}

// A CA and a certificate for localhost signed by it, made with the openssl command in a temporary
// folder that goes with the object.
struct TestCertificates {
  // Stays empty if the folder could not be made, which tells the destructor that there is nothing
  // to remove.
  std::filesystem::path dir;
  std::string ca, cert, key;
  // A constructor has no return value to report failure with, so tests assert this before using
  // the paths.
  bool ok = false;

  TestCertificates() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "fake-zelto-tls-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why the pattern is a
    // modifiable string and is copied to dir afterwards.
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    ca = (dir / "ca.pem").string();
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    const std::string d = dir.string();
    // "-nodes" leaves the private keys without a passphrase, so the server can load its key with
    // nobody there to type one.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The steps are joined by "&&" because each needs files from the one before: the CA signs the
    // request, and the extension file adds the names at signing, since "openssl x509 -req" does
    // not take them from the request by default. localhost must be among those names for
    // TlsClient's host check to pass.
    const std::string script =
        "cd '" + d + "' && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext" +
        " && openssl req -x509" + ec + " -days 2 -subj /CN=fake-zelto-test-ca" +
        " -keyout ca.key -out ca.pem" + " && openssl req -new" + ec +
        " -subj /CN=localhost -keyout key.pem -out cert.csr" +
        " && openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2" +
        " -extfile san.ext -out cert.pem";
    // The parentheses make the redirection cover the whole chain and not just its last command.
    ok = std::system(("( " + script + " ) >/dev/null 2>&1").c_str()) == 0;
  }
  ~TestCertificates() {
    // Takes the overload that reports through an error code, as an exception leaving a destructor
    // would end the test program.
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

// A blocking HTTPS client on one connection that checks the fake's certificate against a CA file
// and the name "localhost".
class TlsClient {
 public:
  explicit TlsClient(const std::string& caFile) : ctx_(asio::ssl::context::tls_client) {
    // With no file given the context trusts no authority, so the handshake fails on the fake's
    // certificate. Loading the file here, after stream_ was built, still works because the SSL
    // object looks up authorities in the context it came from.
    if (!caFile.empty()) ctx_.load_verify_file(caFile);
    // On the stream: its SSL object already copied the context's settings.
    stream_.set_verify_mode(asio::ssl::verify_peer);
    // A valid chain shows merely that the CA signed the certificate; this also ties it to the
    // name, which the connection by IP address would not do.
    stream_.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  }
  ~TlsClient() {
    if (session_ != nullptr) SSL_SESSION_free(session_);
  }

  // Connects and shakes hands, offering `resume` (a session of an earlier client) when given.
  boost::system::error_code Connect(std::uint16_t port, SSL_SESSION* resume = nullptr) {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    // The server name and the session to resume both go into the client's first handshake message,
    // so they must be set before the handshake. SSL_set_session takes a reference of its own, and
    // the earlier client keeps the one it holds.
    SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
    if (resume != nullptr) SSL_set_session(stream_.native_handle(), resume);
    stream_.handshake(asio::ssl::stream_base::client, ec);
    return ec;
  }

  // Sends over the connection made by Connect, so successive calls exercise keep-alive. Errors
  // come back in Reply::ec from writing and reading alike.
  Reply Post(const std::string& target, const std::string& body,
             const std::map<std::string, std::string>& headers) {
    http::request<http::string_body> req(http::verb::post, target, 11);
    req.set(http::field::host, "localhost");
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    req.prepare_payload();
    Reply reply;
    http::write(stream_, req, reply.ec);
    if (reply.ec) return reply;
    http::response_parser<http::string_body> parser;
    http::read(stream_, buffer_, parser, reply.ec);
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    return reply;
  }

  bool Resumed() { return SSL_session_reused(stream_.native_handle()) == 1; }
  // The session to offer on a later connection (owned by this client).
  SSL_SESSION* Session() {
    // SSL_get1_session adds a reference, which the destructor gives back. The first call fixes the
    // result, so make it after an answer has been read: in TLS 1.3 the server sends its resumable
    // sessions after the handshake.
    if (session_ == nullptr) session_ = SSL_get1_session(stream_.native_handle());
    return session_;
  }

 private:
  asio::io_context ioc_;
  asio::ssl::context ctx_;
  // Declared after the io_context and the SSL context because it is built from both, and members
  // are destroyed in reverse order, so it goes before they do.
  beast::ssl_stream<tcp::socket> stream_{ioc_, ctx_};
  // Kept between calls, since a read may take in bytes beyond the answer it was for.
  beast::flat_buffer buffer_;
  SSL_SESSION* session_ = nullptr;
};

TEST(FakeZeltoTls, ServesVerifiedHttpsWithKeepAliveAndResumption) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok) << "openssl failed in " << certs.dir;
  FakeZeltoOptions options;
  options.threads = 2;
  options.certFile = certs.cert;
  options.keyFile = certs.key;
  auto started = FakeZelto::Start(options);
  ASSERT_TRUE(started.ok()) << started.error().text;
  auto& fake = *started;
  const std::string base = "https://localhost:" + std::to_string(fake->Port());
  EXPECT_EQ(fake->UpstreamURL(), base + "/");
  EXPECT_EQ(fake->TokenURL(), base + "/oauth2/token");

  // Token, whole answer and stream on one kept-alive connection.
  TlsClient first(certs.ca);
  ASSERT_FALSE(first.Connect(fake->Port()));
  Reply token = first.Post("/oauth2/token", "grant_type=refresh_token&refresh_token=rt",
                           {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_FALSE(token.ec) << token.ec.message();
  EXPECT_EQ(token.body, R"({"access_token":"at-rt-1","token_type":"Bearer","expires_in":3600,)"
                        R"("id_token":"id-rt"})");
  const std::map<std::string, std::string> bearer{{"Authorization", "Bearer at-rt-1"}};
  Reply whole = first.Post("/", UserBody("hello tls", false), bearer);
  ASSERT_FALSE(whole.ec) << whole.ec.message();
  EXPECT_EQ(
      whole.body,
      R"({"output":{"message":{"role":"assistant","content":[{"type":"text","text":)"
      R"("hello tls"}]}},"stopReason":"end_turn","usage":{"inputTokens":2,"outputTokens":2}})");
  Reply stream = first.Post("/", UserBody("script: events=2\nab", true), bearer);
  ASSERT_FALSE(stream.ec) << stream.ec.message();
  EXPECT_EQ(stream.status, 200);
  EXPECT_NE(stream.body.find(R"("delta":{"type":"text_delta","text":"ab"}})"
                             "\n\ndata: "),
            std::string::npos)
      << stream.body;
  EXPECT_TRUE(stream.body.ends_with("data: {\"type\":\"message_stop\"}\n\ndata: [DONE]\n\n"));
  // One accepted connection for three requests shows that the token answer, the whole answer and
  // the chunked stream each left it usable.
  EXPECT_EQ(fake->ConnectionsAccepted(), 1u);

  // A second connection resumes the first one's session.
  TlsClient second(certs.ca);
  ASSERT_FALSE(second.Connect(fake->Port(), first.Session()));
  EXPECT_TRUE(second.Resumed());
  EXPECT_EQ(second.Post("/", UserBody("again", false), bearer).status, 200);

  // A client that does not trust the CA is refused in the handshake.
  TlsClient untrusting("");
  EXPECT_TRUE(untrusting.Connect(fake->Port()));
}

TEST(FakeZeltoTls, NeedsBothFilesAndReadableOnes) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok) << "openssl failed in " << certs.dir;
  struct Case {
    // The error is compared as a beginning only, so the rest of the message is free to vary.
    std::string cert, key, error;
  };
  const std::vector<Case> cases = {
      {certs.cert, "", "TLS needs both a certificate file and a key file"},
      {"", certs.key, "TLS needs both a certificate file and a key file"},
      {certs.dir.string() + "/missing.pem", certs.key, "certificate "},
      {certs.cert, certs.ca, "key "},  // a certificate where the key should be
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " / " + c.key);
    FakeZeltoOptions options;
    options.certFile = c.cert;
    options.keyFile = c.key;
    auto started = FakeZelto::Start(options);
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(started.error().text.starts_with(c.error)) << started.error().text;
  }
}

// Plans and builds answers in process, without a socket, and looks for pieces of the exact JSON. A
// row passes when its pieces appear in the given order and its absent ones nowhere.
TEST(FakeZeltoScript, AgentTurnDirectives) {
  struct Case {
    std::string name;
    std::string text;  // the last user message
    bool stream;
    std::vector<std::string> inOrder;  // pieces the answer holds, in this order
    std::vector<std::string> absent;
  };
  const std::string weather = R"(tool=get_weather toolid=tw input={"city":"Paris"})";
  // The streamed inputs are expected to split at half their bytes. {"city":"Paris"} has 16, so the
  // first fragment is the 8 of {"city":, and {} splits into its two braces. {"c":"ééé"} has 14,
  // and byte 7 falls inside the first é, so the cut moves back to 6 and that letter goes whole
  // into the second fragment.
  const std::vector<Case> cases = {
      {"tools add up; input and toolid go to the latest, default ids count from toolSeq",
       "script: " + weather + R"( tool=get_time input={"tz":"UTC"} tool=noop blocks=0)" + "\nx",
       false,
       {R"([{"type":"tool_use","tool_use_id":"tw","name":"get_weather","input":{"city":"Paris"}},)",
        R"({"type":"tool_use","tool_use_id":"toolu_fake_8","name":"get_time","input":{"tz":"UTC"}},)",
        R"({"type":"tool_use","tool_use_id":"toolu_fake_9","name":"noop","input":{}}])",
        R"("stopReason":"tool_use")"},
       {}},
      {"input and toolid before any tool go to the first one",
       "script: input=[1] toolid=first tool=a tool=b\nhi",
       false,
       {R"({"type":"text","text":"hi"})",
        R"({"type":"tool_use","tool_use_id":"first","name":"a","input":[1]})",
        R"({"type":"tool_use","tool_use_id":"toolu_fake_8","name":"b","input":{}})"},
       {}},
      {"a signed thinking block, whole",
       "script: thinking=hmm signature=sig1\nok",
       false,
       {R"([{"type":"thinking","text":"hmm","signature":"sig1"},{"type":"text","text":"ok"}])",
        R"("stopReason":"end_turn")"},
       {}},
      {"a signed thinking block, streamed: the signature follows the thinking",
       "script: thinking=hmm signature=sig1 usage=5,3\nok",
       true,
       {R"(data: {"type":"message_start","message":{"role":"assistant"},"usage":{"inputTokens":5,"outputTokens":0}})",
        R"(data: {"type":"content_block_start","index":0,"contentBlock":{"type":"thinking","text":""}})",
        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","text":"hmm"}})",
        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig1"}})",
        R"(data: {"type":"content_block_stop","index":0})",
        R"(data: {"type":"content_block_start","index":1,"contentBlock":{"type":"text","text":""}})"},
       {}},
      {"thinking without a signature has no signature delta",
       "script: thinking=hmm\nok",
       true,
       {R"("delta":{"type":"thinking_delta","text":"hmm"}})"},
       {"signature"}},
      {"a streamed tool: its input in two fragments that join",
       "script: " + weather + " blocks=0\nx",
       true,
       {R"(data: {"type":"content_block_start","index":0,"contentBlock":{"type":"tool_use","text":"","tool_use_id":"tw","name":"get_weather"}})",
        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","text":"{\"city\":"}})",
        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","text":"\"Paris\"}"}})",
        R"(data: {"type":"content_block_stop","index":0})",
        R"(data: {"type":"message_delta","stopReason":"tool_use")"},
       {R"("input")"}},
      {"the split never cuts a UTF-8 sequence",
       R"(script: tool=t input={"c":"ééé"} blocks=0)",
       true,
       {R"("delta":{"type":"input_json_delta","text":"{\"c\":\""}})",
        R"("delta":{"type":"input_json_delta","text":"ééé\"}"}})"},
       {}},
      {"two streamed tools after the text keep their own indexes",
       "script: " + weather + " tool=get_time toolid=tt\nhi",
       true,
       {R"("index":0,"contentBlock":{"type":"text","text":""})",
        R"("index":1,"contentBlock":{"type":"tool_use","text":"","tool_use_id":"tw","name":"get_weather"})",
        R"({"type":"content_block_stop","index":1})",
        R"("index":2,"contentBlock":{"type":"tool_use","text":"","tool_use_id":"tt","name":"get_time"})",
        R"("index":2,"delta":{"type":"input_json_delta","text":"{"}})",
        R"("index":2,"delta":{"type":"input_json_delta","text":"}"}})"},
       {}},
      {"wholeinput: the input in the block start and no input deltas",
       "script: wholeinput " + weather + " blocks=0\nx",
       true,
       {R"(data: {"type":"content_block_start","index":0,"contentBlock":{"type":"tool_use","text":"","tool_use_id":"tw","name":"get_weather","input":{"city":"Paris"}}})",
        R"(data: {"type":"content_block_stop","index":0})"},
       {"input_json_delta"}},
      {"noid, whole",
       "script: noid tool=a\nx",
       false,
       {R"({"type":"tool_use","name":"a","input":{}})"},
       {"tool_use_id"}},
      {"noid, streamed",
       "script: noid tool=a\nx",
       true,
       {R"("contentBlock":{"type":"tool_use","text":"","name":"a"})"},
       {"tool_use_id"}},
      {"an empty tool name is refused",
       "script: tool=\nx",
       false,
       {"error: bad value for tool"},
       {}},
      {"an empty tool id is refused",
       "script: tool=a toolid=\nx",
       false,
       {"error: bad value for toolid"},
       {}},
      {"a tool input that is not JSON is refused",
       "script: tool=a input={\nx",
       false,
       {"error: bad value for input"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 7 as the start, a default id is 7 plus the tool's position, counting tools that have an
    // id of their own: after "tw" in first place the next two get toolu_fake_8 and toolu_fake_9.
    const std::string answer = Answer(c.text, c.stream, 7);
    std::size_t at = 0;
    for (const auto& piece : c.inOrder) {
      std::size_t found = answer.find(piece, at);
      if (found == std::string::npos) {
        ADD_FAILURE() << "missing or out of order: " << piece << "\nin:\n" << answer;
        break;  // later pieces would only repeat the failure
      }
      // Searching on from the end of the last match enforces the order, and makes a piece listed
      // twice need two occurrences.
      at = found + piece.size();
    }
    for (const auto& piece : c.absent) {
      EXPECT_EQ(answer.find(piece), std::string::npos) << piece << "\nin:\n" << answer;
    }
  }
}

// Checks what the fake replies when the turn ends in tool results without text: one "id: text"
// line per result, in message order, taken from the messages after the last assistant one.
TEST(FakeZeltoScript, TurnsOfOnlyToolResultsEchoThem) {
  auto replyOf = [](const std::string& messages) {
    auto plan = PlanUpstream(R"({"messages":)" + messages + "}", "");
    EXPECT_TRUE(plan.ok()) << plan.error().text;
    // A plan that failed has no value to read, so an empty reply is returned after the failure has
    // been recorded.
    return plan.ok() ? plan->replyText : std::string();
  };
  const std::string ask =
      R"({"role":"user","content":[{"type":"text","text":"script: tool=a\nq"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","tool_use_id":"t1"}]})";
  const std::string result1 =
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","text":"18 C"}]})";
  const std::string result2 =
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","text":"9:00"}]})";
  // One message or one per result (the way tool-role messages go up), only since the assistant.
  EXPECT_EQ(replyOf("[" + ask + "," + result1 + "," + result2 + "]"), "t1: 18 C\nt2: 9:00");
  // The "t2" result stands before the assistant message, so it belongs to an earlier turn and is
  // left out.
  EXPECT_EQ(replyOf("[" + result2 + "," + ask + "," + result1 + "]"), "t1: 18 C");
  // A result without text still gets its line, with nothing after the colon.
  EXPECT_EQ(replyOf(R"([{"role":"user","content":[)"
                    R"({"type":"tool_result","tool_use_id":"t1","text":"18 C"},)"
                    R"({"type":"tool_result","tool_use_id":"t2"}]}])"),
            "t1: 18 C\nt2: ");
  // Text in the last user message wins, and its script line still applies.
  auto withText = PlanUpstream(
      R"({"messages":[)" + ask + "," +
          R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","text":"18 C"},)"
          R"({"type":"text","text":"script: blocks=2\nthanks a lot"}]}]})",
      "");
  ASSERT_TRUE(withText.ok()) << withText.error().text;
  EXPECT_EQ(withText->replyText, "thanks a lot");
  EXPECT_EQ(withText->script.blocks, 2);
}

// Positions count real events, and the broken line is not one of them: "invalid=1" puts it after
// the first event and "cut=3" stops after the third, which makes 3 + 1 = 4 lines.
TEST(FakeZeltoScript, FaultLinesSitAtTheirEventPositions) {
  auto plan = PlanUpstream(
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"script: invalid=1 cut=3 crlf\nhi"}]}],"stream":true})",
      "");
  ASSERT_TRUE(plan.ok()) << plan.error().text;
  auto lines = BuildStreamLines(*plan, 1);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].text.starts_with("data: {\"type\":\"message_start\""));
  // The comparison is exact although the script asks for "crlf", so a line's text is held without
  // its line ending.
  EXPECT_EQ(lines[1].text, "data: {\"type\":\"content_block_delta\",oops");
  EXPECT_TRUE(lines[2].text.starts_with("data: {\"type\":\"content_block_start\""));
  EXPECT_TRUE(lines[3].isDelta);
  EXPECT_EQ(plan->replyText, "hi");
}

}  // namespace
}  // namespace zg::fake
