// The access log: one line per finished request on standard error, as text or as one JSON object.
// A line is formatted into a buffer of the calling thread and written with one write(2), so no
// lock is held across I/O and concurrent lines never interleave.
//
// Thread safety: every function may be called from any thread; SetAccessLogFormat before serving.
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

// Writes the request's line in the current format; nothing when the log is off.
void LogRequest(const RequestRecord& rec);

// A handler fault: "request <id>: handler fault: <what>" in the process log.
void LogHandlerFault(const RequestRecord& rec, std::string_view what);

}  // namespace zg::observe
