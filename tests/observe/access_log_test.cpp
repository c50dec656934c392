/*
 * Checks the access log from a filled-in request record to the bytes on stderr. The formatting
 * tests change a few fields of sample() and have FormatAccessLine render it as text or JSON for a
 * given end time, which makes the expected durations exact. The two tests built on LogRequest
 * share the log's global format and its writer: they set the format, capture stderr, log, flush,
 * and drain before reading what came out. Both switch the format back to off when done.
 */
#include "observe/access_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zg::observe {
namespace {

using Clock = RequestRecord::Clock;

// The times are fixed offsets, not clock readings: a first byte 2500 microseconds after the start
// gives the ttfb_ms of 2.500 expected below. The error stays unset, so tests that want one assign
// it.
RequestRecord sample() {
  RequestRecord r;
  r.requestID = "req-1";
  r.start = Clock::time_point(std::chrono::seconds(100));
  r.firstByte = r.start + std::chrono::microseconds(2500);
  r.peer = "127.0.0.1:5555";
  r.method = "POST";
  r.path = "/v1/messages";
  r.status = 200;
  r.bytesIn = 120;
  r.bytesOut = 900;
  r.key = "ci-bot";
  r.account = "acct-0";
  r.modelAsked = "claude-sonnet-4-5";
  r.modelSent = "zelto.sonnet-4-5";
  r.streamed = true;
  r.inputTokens = 11;
  r.outputTokens = 22;
  return r;
}

TEST(AccessLogTest, RequestIDsAcceptedOnlyAsShortTokens) {
  // Lengths 64 and 65 pin the limit from both sides. The check looks at the raw characters, so
  // "%41" is refused although it would decode to a plain letter.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"abc-DEF_1.2", true},
      {std::string(64, 'a'), true},
      {"", false},
      {std::string(65, 'a'), false},  // too long to be an id: a way to bloat every line
      {"a b", false},                 // would split a text field
      {"a\nb", false},                // would forge a log line
      {"a\"b", false},                // would break quoting
      {"Bearer sk-123/../", false},   // slash and blank
      {"%41", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptableRequestID(c.id), c.ok) << c.id;
}

TEST(AccessLogTest, ParsesItsSetting) {
  EXPECT_EQ(ParseAccessLogFormat("text"), AccessLogFormat::kText);
  EXPECT_EQ(ParseAccessLogFormat("json"), AccessLogFormat::kJSON);
  EXPECT_EQ(ParseAccessLogFormat("off"), AccessLogFormat::kOff);
  // Matching is case-sensitive, and an unknown word gives nullopt instead of a default, so a
  // caller can tell a bad setting from "off".
  EXPECT_EQ(ParseAccessLogFormat("JSON"), std::nullopt);
  EXPECT_EQ(ParseAccessLogFormat(""), std::nullopt);
}

TEST(AccessLogTest, TextLineCarriesEveryField) {
  RequestRecord r = sample();
  r.error = "Zelto API error: zelto API error 500: \"boom\"";
  std::string line;
  FormatAccessLine(r, AccessLogFormat::kText, r.start + std::chrono::milliseconds(40), line);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  // The date and time lead, as in the rest of the process log.
  EXPECT_TRUE(line.size() > 24 && line[4] == '/' && line[7] == '/' && line[10] == ' ') << line;
  // From here on the line is compared byte for byte, so adding, renaming or reordering a field
  // fails this test. The quotes inside the error come out as \x22 and cannot end the quoted value
  // early.
  const std::string body = line.substr(line.find(" access "));
  EXPECT_EQ(body,
            " access id=req-1 client=127.0.0.1:5555 method=POST path=/v1/messages status=200 "
            "duration_ms=40.000 ttfb_ms=2.500 key=ci-bot account=acct-0 model=claude-sonnet-4-5 "
            "upstream_model=zelto.sonnet-4-5 stream=true in_tokens=11 out_tokens=22 bytes_in=120 "
            "bytes_out=900 error=\"Zelto API error: zelto API error 500: \\x22boom\\x22\"\n");
}

TEST(AccessLogTest, TextFieldsCannotForgeLines) {
  RequestRecord r = sample();
  // The path carries a newline and a complete fake entry. In unquoted fields both newline and
  // blank must be escaped, since a blank separates fields; in the quoted error a blank may stay.
  r.path = "/v1/x\n2025/01/01 00:00:00 access id=forged status=200";
  r.modelAsked = "m odel";
  r.error = "a\nb";
  std::string line;
  FormatAccessLine(r, AccessLogFormat::kText, r.start, line);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_NE(line.find("path=/v1/x\\x0a2025/01/01\\x2000:00:00"), std::string::npos) << line;
  EXPECT_NE(line.find("model=m\\x20odel"), std::string::npos) << line;
  EXPECT_NE(line.find("error=\"a\\x0ab\""), std::string::npos) << line;
}

TEST(AccessLogTest, UnansweredRequestHasNoTimeToFirstByte) {
  RequestRecord r = sample();
  // A default time point stands for a first byte that never went out. Text shows it as a dash, as
  // it does an empty key or account, and JSON shows null.
  r.firstByte = {};
  r.key.clear();
  r.account.clear();
  std::string line;
  FormatAccessLine(r, AccessLogFormat::kText, r.start, line);
  EXPECT_NE(line.find(" ttfb_ms=- key=- account=- "), std::string::npos) << line;
  // Emptied before reuse, because the parse below needs the JSON object alone in the string.
  line.clear();
  FormatAccessLine(r, AccessLogFormat::kJSON, r.start, line);
  auto v = boost::json::parse(line).as_object();
  EXPECT_TRUE(v.at("ttfb_ms").is_null());
}

TEST(AccessLogTest, JSONLineIsOneObject) {
  RequestRecord r = sample();
  r.path = "/v1/\"x\"\n<&>";
  std::string line;
  FormatAccessLine(r, AccessLogFormat::kJSON, r.start + std::chrono::milliseconds(7), line);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  // parse throws on malformed input or on extra data after the first value, so this also proves
  // that the line is a single JSON value. The final newline passes as whitespace.
  auto v = boost::json::parse(line).as_object();
  EXPECT_EQ(v.at("request_id").as_string(), "req-1");
  EXPECT_EQ(v.at("client").as_string(), "127.0.0.1:5555");
  EXPECT_EQ(v.at("path").as_string(), "/v1/\"x\"\n<&>");
  EXPECT_EQ(v.at("status").as_int64(), 200);
  EXPECT_DOUBLE_EQ(v.at("duration_ms").to_number<double>(), 7.0);
  EXPECT_DOUBLE_EQ(v.at("ttfb_ms").to_number<double>(), 2.5);
  EXPECT_EQ(v.at("key").as_string(), "ci-bot");
  EXPECT_EQ(v.at("account").as_string(), "acct-0");
  EXPECT_EQ(v.at("model").as_string(), "claude-sonnet-4-5");
  EXPECT_EQ(v.at("upstream_model").as_string(), "zelto.sonnet-4-5");
  EXPECT_EQ(v.at("stream").as_bool(), true);
  EXPECT_EQ(v.at("input_tokens").as_int64(), 11);
  EXPECT_EQ(v.at("output_tokens").as_int64(), 22);
  EXPECT_EQ(v.at("bytes_in").as_int64(), 120);
  EXPECT_EQ(v.at("bytes_out").as_int64(), 900);
  EXPECT_TRUE(v.at("error").is_null());
  EXPECT_TRUE(v.at("time").is_string());
}

TEST(AccessLogTest, LinesWaitForTheFlushTheFirstOneAsksFor) {
  SetAccessLogFormat(AccessLogFormat::kText);
  ::testing::internal::CaptureStderr();
  RequestRecord a = sample();
  RequestRecord b = sample();
  b.requestID = "req-2";
  EXPECT_TRUE(LogRequest(a)) << "the first line asks for a flush";
  EXPECT_FALSE(LogRequest(b)) << "one flush is enough for the lines after it";
  // This capture ends before any flush, so an empty result shows that LogRequest alone writes
  // nothing. Reading a capture ends it, hence the second one.
  const std::string before = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(before, "");
  ::testing::internal::CaptureStderr();
  FlushAccessLog();
  FlushAccessLog();  // nothing left: hands over nothing
  // Flushing only hands the lines over; the drain waits, here for up to 30 seconds, until they are
  // written. Reading the capture earlier could miss them.
  EXPECT_TRUE(DrainAccessLog(std::chrono::seconds(30)));
  const std::string flushed = ::testing::internal::GetCapturedStderr();
  SetAccessLogFormat(AccessLogFormat::kOff);
  EXPECT_NE(flushed.find(" access id=req-1 "), std::string::npos) << flushed;
  EXPECT_NE(flushed.find(" access id=req-2 "), std::string::npos) << flushed;
  EXPECT_EQ(std::count(flushed.begin(), flushed.end(), '\n'), 2) << flushed;
  EXPECT_FALSE(LogRequest(a)) << "the log is off";
}

// Shards hand their lines to the log's one writer: every line comes out once and whole, also the
// lines a thread still held when it ended.
TEST(AccessLogTest, LinesOfManyThreadsComeOutWholeAndOnce) {
  SetAccessLogFormat(AccessLogFormat::kText);
  ::testing::internal::CaptureStderr();
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      RequestRecord r = sample();
      for (int i = 0; i < kLines; ++i) {
        r.requestID = "t" + std::to_string(t) + "-" + std::to_string(i);
        LogRequest(r);
        if (i % 7 == 0) FlushAccessLog();  // the rest waits for the thread's end
      }
    });
  }
  // Joining comes before the drain, so the lines handed over at each thread's end are included in
  // what it waits for.
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(DrainAccessLog(std::chrono::seconds(30)));
  const std::string log = ::testing::internal::GetCapturedStderr();
  SetAccessLogFormat(AccessLogFormat::kOff);
  std::istringstream in(log);
  std::set<std::string> ids;
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    ++lines;
    const auto at = line.find(" access id=");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.find(" access id=", at + 1), std::string::npos) << "two lines in one: " << line;
    // Without an error, bytes_out is the last field, so a line ending in it was not truncated.
    EXPECT_TRUE(line.ends_with(" bytes_out=900")) << "cut short: " << line;
    // 11 is the length of " access id=", so the id runs from there to the next blank.
    const auto idEnd = line.find(' ', at + 11);
    ids.insert(line.substr(at + 11, idEnd - at - 11));
  }
  // The ids are unique, so 1200 lines with 1200 different ids mean that none was lost or repeated.
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace zg::observe
