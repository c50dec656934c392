// The access log: one line per finished request on standard error, as text or as one JSON object.
// Lines are gathered in a buffer of the calling thread (a worker shard's) and written with one
// write(2) per flush: the shard posts a flush when its buffer gets its first line, so the lines
// of every request that finished in one turn of its event loop go out together. No lock is taken
// and whole lines are written at once, so lines of different shards never interleave.
//
// Thread safety: every function may be called from any thread; the buffer is the caller's.
// SetAccessLogFormat before serving.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "observe/request_record.h"

namespace zg::observe {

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
// soon (posted to its event loop). A buffer past 64 KiB is written at once.
bool LogRequest(const RequestRecord& rec);

// Writes what this thread's buffer holds. Lines still buffered when a thread ends are written then.
void FlushAccessLog();

// A handler fault: "request <id>: handler fault: <what>" in the process log.
void LogHandlerFault(const RequestRecord& rec, std::string_view what);

}  // namespace zg::observe
