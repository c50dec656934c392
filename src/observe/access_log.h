// The access log: one line per finished request on standard error, as text or as one JSON object.
// Lines are gathered in a buffer of the calling thread (a worker shard's) and handed over per
// flush: the shard posts a flush when its buffer gets its first line, so the lines of every request
// that finished in one turn of its event loop go together. A thread of the log's own writes what
// was handed over, whole lines at a time (lines of different shards never interleave), so a slow
// standard error holds up no request; past kMaxAccessLogBacklog waiting to be written, lines are
// dropped and their count reported in the process log.
//
// Thread safety: every function may be called from any thread; the buffer is the caller's.
// SetAccessLogFormat before serving.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "observe/request_record.h"

namespace zg::observe {

inline constexpr std::size_t kMaxAccessLogBacklog = 16 << 20;

enum class AccessLogFormat : unsigned char { kOff, kText, kJSON };

// "text", "json" or "off"; anything else is not a format.
std::optional<AccessLogFormat> ParseAccessLogFormat(std::string_view setting);

// Off until set, so tests that build the service in-process stay quiet.
void SetAccessLogFormat(AccessLogFormat format);
AccessLogFormat CurrentAccessLogFormat();

// The line for a finished request (with its newline), `end` being when it finished.
void FormatAccessLine(const RequestRecord& rec, AccessLogFormat format,
                      RequestRecord::Clock::time_point end, std::string& out);

// Adds the request's line, in the current format, to this thread's buffer; nothing when the log
// is off. True when the buffer was empty: the caller then has FlushAccessLog run on this thread
// soon (posted to its event loop). A buffer past 64 KiB is handed over at once.
bool LogRequest(const RequestRecord& rec);

// Hands what this thread's buffer holds to the writer. Lines still buffered when a thread ends
// are handed over and written then.
void FlushAccessLog();

// Blocks until every line handed over before the call is written, or `bound` has passed (a
// standard error that takes nothing); false then. At exit, and for tests.
bool DrainAccessLog(std::chrono::milliseconds bound);

// A handler fault: "request <id>: handler fault: <what>" in the process log.
void LogHandlerFault(const RequestRecord& rec, std::string_view what);

}  // namespace zg::observe
