// The process log: standard error, each line "YYYY/MM/DD HH:MM:SS message" in local time.
// Safe to call from several threads; each line is written with one call.
#pragma once

#include <string_view>

namespace zg {

void LogLine(std::string_view message);

// Writes `bytes` to standard error in as few calls as the kernel allows: one for what fits its
// pipe or terminal buffer, so that lines written whole by one call never interleave with another
// thread's. Gives up silently when standard error fails (there is nowhere to report it).
void WriteStderr(std::string_view bytes);

}  // namespace zg
