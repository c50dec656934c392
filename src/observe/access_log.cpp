#include "observe/access_log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <ctime>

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

// A text field: bytes that could break the line or its fields are escaped; empty as "-".
void appendField(std::string& out, std::string_view v) {
  if (v.empty()) {
    out.push_back('-');
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '"' || c == '\\') {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// The error text is the one free-form field: quoted, so it may keep its blanks.
void appendQuoted(std::string& out, std::string_view v) {
  out.push_back('"');
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void writeLine(const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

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
  const bool answered = rec.firstByte != RequestRecord::Clock::time_point{};
  const auto duration = end - rec.start;
  const auto ttfb = answered ? rec.firstByte - rec.start : RequestRecord::Clock::duration{};
  if (format == AccessLogFormat::kJSON) {
    out.append(R"({"time":)");
    std::string stamp;
    appendTime(stamp, rec.wallStart);
    wire::WriteJSONString(stamp, out);
    out.append(R"(,"request_id":)");
    wire::WriteJSONString(rec.requestID, out);
    out.append(R"(,"client":)");
    wire::WriteJSONString(rec.peer, out);
    out.append(R"(,"method":)");
    wire::WriteJSONString(rec.method, out);
    out.append(R"(,"path":)");
    wire::WriteJSONString(rec.path, out);
    out.append(R"(,"status":)");
    appendInt(out, rec.status);
    out.append(R"(,"duration_ms":)");
    appendMillis(out, duration);
    out.append(R"(,"ttfb_ms":)");
    if (answered) {
      appendMillis(out, ttfb);
    } else {
      out.append("null");
    }
    out.append(R"(,"account":)");
    wire::WriteJSONString(rec.account, out);
    out.append(R"(,"model":)");
    wire::WriteJSONString(rec.modelAsked, out);
    out.append(R"(,"upstream_model":)");
    wire::WriteJSONString(rec.modelSent, out);
    out.append(R"(,"stream":)");
    out.append(rec.streamed ? "true" : "false");
    out.append(R"(,"input_tokens":)");
    appendInt(out, rec.inputTokens);
    out.append(R"(,"output_tokens":)");
    appendInt(out, rec.outputTokens);
    out.append(R"(,"bytes_in":)");
    appendInt(out, static_cast<int64_t>(rec.bytesIn));
    out.append(R"(,"bytes_out":)");
    appendInt(out, static_cast<int64_t>(rec.bytesOut));
    out.append(R"(,"error":)");
    if (rec.error.empty()) {
      out.append("null");
    } else {
      wire::WriteJSONString(rec.error, out);
    }
    out.append("}\n");
    return;
  }
  appendTime(out, rec.wallStart);
  out.append(" access id=");
  appendField(out, rec.requestID);
  out.append(" client=");
  appendField(out, rec.peer);
  out.append(" method=");
  appendField(out, rec.method);
  out.append(" path=");
  appendField(out, rec.path);
  out.append(" status=");
  appendInt(out, rec.status);
  out.append(" duration_ms=");
  appendMillis(out, duration);
  out.append(" ttfb_ms=");
  if (answered) {
    appendMillis(out, ttfb);
  } else {
    out.push_back('-');
  }
  out.append(" account=");
  appendField(out, rec.account);
  out.append(" model=");
  appendField(out, rec.modelAsked);
  out.append(" upstream_model=");
  appendField(out, rec.modelSent);
  out.append(" stream=");
  out.append(rec.streamed ? "true" : "false");
  out.append(" in_tokens=");
  appendInt(out, rec.inputTokens);
  out.append(" out_tokens=");
  appendInt(out, rec.outputTokens);
  out.append(" bytes_in=");
  appendInt(out, static_cast<int64_t>(rec.bytesIn));
  out.append(" bytes_out=");
  appendInt(out, static_cast<int64_t>(rec.bytesOut));
  if (!rec.error.empty()) {
    out.append(" error=");
    appendQuoted(out, rec.error);
  }
  out.push_back('\n');
}

namespace {

// Reused by every flush of this thread: no allocation once it has grown.
struct PendingLines {
  std::string text;
  ~PendingLines() { writeLine(text); }
};

PendingLines& pending() {
  thread_local PendingLines lines;
  return lines;
}

constexpr size_t kFlushAtBytes = 64 * 1024;

}  // namespace

bool LogRequest(const RequestRecord& rec) {
  const AccessLogFormat format = CurrentAccessLogFormat();
  if (format == AccessLogFormat::kOff) return false;
  std::string& buffer = pending().text;
  const bool first = buffer.empty();
  FormatAccessLine(rec, format, RequestRecord::Clock::now(), buffer);
  if (buffer.size() >= kFlushAtBytes) {
    writeLine(buffer);
    buffer.clear();
    return false;
  }
  return first;
}

void FlushAccessLog() {
  std::string& buffer = pending().text;
  if (buffer.empty()) return;
  writeLine(buffer);
  buffer.clear();
}

void LogHandlerFault(const RequestRecord& rec, std::string_view what) {
  LogLine("request " + rec.requestID + ": handler fault: " + std::string(what));
}

}  // namespace zg::observe
