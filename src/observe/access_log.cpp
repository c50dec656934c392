#include "observe/access_log.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "common/hex.h"
#include "common/log.h"
#include "wire/json.h"

namespace zg::observe {

namespace {

std::atomic<AccessLogFormat> currentFormat{AccessLogFormat::kOff};

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Milliseconds with three decimals.
void appendMillis(std::string& out, RequestRecord::Clock::duration d) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 0) us = 0;
  appendInt(out, us / 1000);
  out.push_back('.');
  char frac[3] = {static_cast<char>('0' + us % 1000 / 100), static_cast<char>('0' + us % 100 / 10),
                  static_cast<char>('0' + us % 10)};
  out.append(frac, 3);
}

// Local time as "2025/03/14 09:26:53.123", like the process log with milliseconds.
void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  // Most lines of a thread fall in the second of the one before: format it once per second.
  thread_local std::time_t lastSecs = -1;
  thread_local char stamp[32];
  thread_local size_t n = 0;
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs != lastSecs) {
    std::tm local{};
    localtime_r(&secs, &local);
    n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    lastSecs = secs;
  }
  out.append(stamp, n);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  out.push_back('.');
  out.push_back(static_cast<char>('0' + ms / 100));
  out.push_back(static_cast<char>('0' + ms / 10 % 10));
  out.push_back(static_cast<char>('0' + ms % 10));
}

// Per byte: 1 when it could break the line, 2 when it could break a field (a blank).
constexpr auto kEscapeClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table[0x7f] = table['"'] = table['\\'] = 1;
  table[' '] = 2;
  return table;
}();

// Bytes that could break the line (and, with `blanks`, its fields) as \xHH.
void appendEscaped(std::string& out, std::string_view v, bool blanks) {
  const unsigned char escaped = blanks ? 3 : 1;  // the classes escaped here
  std::size_t clean = 0;                         // v before it is appended or needs nothing
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if ((kEscapeClass[c] & escaped) != 0) {
      out.append(v.substr(clean, i - clean)).append("\\x");
      AppendHex(out, c);
      clean = i + 1;
    }
  }
  out.append(v.substr(clean));  // in one copy, not byte by byte
}

// The fields of a line in order, each with its name in the JSON form and in the text form, handed
// to the writer of the form asked for: the one list both forms are written from.
template <class Writer>
void writeFields(const RequestRecord& rec, RequestRecord::Clock::time_point end, Writer& w) {
  const bool answered = rec.firstByte != RequestRecord::Clock::time_point{};
  w.Text("request_id", "id", rec.requestID);
  w.Text("client", "client", rec.peer);
  w.Text("method", "method", rec.method);
  w.Text("path", "path", rec.path);
  w.Number("status", "status", rec.status);
  w.Millis("duration_ms", "duration_ms", end - rec.start);
  if (answered) {
    w.Millis("ttfb_ms", "ttfb_ms", rec.firstByte - rec.start);
  } else {
    w.Missing("ttfb_ms", "ttfb_ms");
  }
  w.Text("key", "key", rec.key);
  w.Text("account", "account", rec.account);
  w.Text("model", "model", rec.modelAsked);
  w.Text("upstream_model", "upstream_model", rec.modelSent);
  w.Bool("stream", "stream", rec.streamed);
  w.Number("input_tokens", "in_tokens", rec.inputTokens);
  w.Number("output_tokens", "out_tokens", rec.outputTokens);
  w.Number("bytes_in", "bytes_in", static_cast<int64_t>(rec.bytesIn));
  w.Number("bytes_out", "bytes_out", static_cast<int64_t>(rec.bytesOut));
  w.Error("error", "error", rec.error);
}

// {"time":...,"name":value,...}: strings through the wire writer, absent values as null.
struct JSONWriter {
  std::string& out;
  void Name(std::string_view name) { out.append(",\"").append(name).append("\":"); }
  void Text(std::string_view name, std::string_view, std::string_view v) {
    Name(name);
    wire::WriteJSONString(v, out);
  }
  void Number(std::string_view name, std::string_view, int64_t v) {
    Name(name);
    appendInt(out, v);
  }
  void Millis(std::string_view name, std::string_view, RequestRecord::Clock::duration d) {
    Name(name);
    appendMillis(out, d);
  }
  void Missing(std::string_view name, std::string_view) {
    Name(name);
    out.append("null");
  }
  void Bool(std::string_view name, std::string_view, bool v) {
    Name(name);
    out.append(v ? "true" : "false");
  }
  void Error(std::string_view name, std::string_view text, std::string_view v) {
    if (v.empty()) {
      Missing(name, text);
    } else {
      Text(name, text, v);
    }
  }
};

// "time access name=value ...": values escaped so blanks separate fields, empty and absent as
// "-"; the error, the one free-form field, quoted so it may keep its blanks, and left out when
// there is none.
struct TextWriter {
  std::string& out;
  void Name(std::string_view name) { out.append(" ").append(name).push_back('='); }
  void Text(std::string_view, std::string_view name, std::string_view v) {
    Name(name);
    if (v.empty()) {
      out.push_back('-');
    } else {
      appendEscaped(out, v, true);
    }
  }
  void Number(std::string_view, std::string_view name, int64_t v) {
    Name(name);
    appendInt(out, v);
  }
  void Millis(std::string_view, std::string_view name, RequestRecord::Clock::duration d) {
    Name(name);
    appendMillis(out, d);
  }
  void Missing(std::string_view, std::string_view name) {
    Name(name);
    out.push_back('-');
  }
  void Bool(std::string_view, std::string_view name, bool v) {
    Name(name);
    out.append(v ? "true" : "false");
  }
  void Error(std::string_view, std::string_view name, std::string_view v) {
    if (v.empty()) return;
    Name(name);
    out.push_back('"');
    appendEscaped(out, v, false);
    out.push_back('"');
  }
};

}  // namespace

bool AcceptableRequestID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<AccessLogFormat> ParseAccessLogFormat(std::string_view setting) {
  if (setting == "text") return AccessLogFormat::kText;
  if (setting == "json") return AccessLogFormat::kJSON;
  if (setting == "off") return AccessLogFormat::kOff;
  return std::nullopt;
}

void SetAccessLogFormat(AccessLogFormat format) {
  currentFormat.store(format, std::memory_order_relaxed);
}

AccessLogFormat CurrentAccessLogFormat() {
  return currentFormat.load(std::memory_order_relaxed);
}

void FormatAccessLine(const RequestRecord& rec, AccessLogFormat format,
                      RequestRecord::Clock::time_point end, std::string& out) {
  if (format == AccessLogFormat::kJSON) {
    out.append(R"({"time":)");
    std::string stamp;
    appendTime(stamp, rec.wallStart);
    wire::WriteJSONString(stamp, out);
    JSONWriter w{out};
    writeFields(rec, end, w);
    out.append("}\n");
    return;
  }
  appendTime(out, rec.wallStart);
  out.append(" access");
  TextWriter w{out};
  writeFields(rec, end, w);
  out.push_back('\n');
}

namespace {

constexpr std::size_t kWriteAtBytes = 64 * 1024;
constexpr std::chrono::milliseconds kGather{10};
constexpr std::chrono::seconds kThreadEndDrain{5};

// Writes the lines the shards hand over on a thread of its own. A write to standard error can
// take milliseconds (a file whose new pages the disk or the hypervisor is slow to give, a pipe to
// a log collector that fell behind), and on a shard's thread every request on the shard would
// wait for it. Made on first use and never destroyed, so that a thread ending late still finds it.
class LineWriter {
 public:
  static LineWriter& Get() {
    static LineWriter* const writer = new LineWriter;
    return *writer;
  }

  // Queues whole lines. Past kMaxAccessLogBacklog of lines not yet written they are dropped,
  // counted, and the count reported once writing has caught up: the log never holds up a request
  // nor grows without bound.
  void Hand(std::string_view lines) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (queued_.size() + lines.size() > kMaxAccessLogBacklog) {
        dropped_ += static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
        return;
      }
      // The writer waits for the first line, then for a batch: wake it at those two points only.
      wake = queued_.empty() ||
             (queued_.size() < kWriteAtBytes && queued_.size() + lines.size() >= kWriteAtBytes);
      queued_.append(lines);
      ++handed_;
    }
    if (wake) wake_.notify_one();
  }

  bool Drain(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    const std::uint64_t upTo = handed_;
    if (written_ >= upTo) return true;
    now_ = true;
    wake_.notify_one();
    return caughtUp_.wait_for(lock, bound, [&] { return written_ >= upTo; });
  }

 private:
  LineWriter() {
    std::thread([this] { run(); }).detach();
  }

  [[noreturn]] void run() {
    pthread_setname_np(pthread_self(), "zg-access-log");
    std::string writing;  // swapped with queued_: both keep their storage
    for (;;) {
      std::uint64_t upTo = 0;
      std::uint64_t dropped = 0;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return written_ < handed_ || dropped_ > 0; });
        // Lines for a moment more, so that one write carries many loop turns of every shard
        // rather than waking this thread for each.
        wake_.wait_for(lock, kGather, [&] { return now_ || queued_.size() >= kWriteAtBytes; });
        now_ = false;
        writing.swap(queued_);
        upTo = handed_;
        dropped = std::exchange(dropped_, 0);
      }
      WriteStderr(writing);
      writing.clear();
      if (dropped > 0) {
        LogLine("access log: " + std::to_string(dropped) +
                " lines dropped: standard error did not keep up");
      }
      {
        std::lock_guard lock(mu_);
        written_ = upTo;
      }
      caughtUp_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;      // lines queued or dropped
  std::condition_variable caughtUp_;  // written_ moved
  std::string queued_;                // under mu_
  std::uint64_t handed_ = 0;          // hand-overs so far, under mu_
  std::uint64_t written_ = 0;         // hand-overs written so far, under mu_
  std::uint64_t dropped_ = 0;         // lines dropped since the last report, under mu_
  bool now_ = false;                  // a drain waits: write without gathering; under mu_
};

// Reused by every flush of this thread: no allocation once it has grown.
struct PendingLines {
  std::string text;
  ~PendingLines() {
    if (text.empty()) return;
    LineWriter::Get().Hand(text);
    LineWriter::Get().Drain(kThreadEndDrain);
  }
};

PendingLines& pending() {
  thread_local PendingLines lines;
  return lines;
}

}  // namespace

bool LogRequest(const RequestRecord& rec) {
  const AccessLogFormat format = CurrentAccessLogFormat();
  if (format == AccessLogFormat::kOff) return false;
  std::string& buffer = pending().text;
  const bool first = buffer.empty();
  FormatAccessLine(rec, format, RequestRecord::Clock::now(), buffer);
  if (buffer.size() >= kWriteAtBytes) {
    LineWriter::Get().Hand(buffer);
    buffer.clear();
    return false;
  }
  return first;
}

void FlushAccessLog() {
  std::string& buffer = pending().text;
  if (buffer.empty()) return;
  LineWriter::Get().Hand(buffer);
  buffer.clear();
}

bool DrainAccessLog(std::chrono::milliseconds bound) {
  return LineWriter::Get().Drain(bound);
}

void LogHandlerFault(const RequestRecord& rec, std::string_view what) {
  LogLine("request " + rec.requestID + ": handler fault: " + std::string(what));
}

}  // namespace zg::observe
