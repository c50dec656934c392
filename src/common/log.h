// The process log: standard error, each line "YYYY/MM/DD HH:MM:SS message" in local time.
// Safe to call from several threads; each line is written with one call.
#pragma once

#include <string_view>

namespace zg {

void LogLine(std::string_view message);

}  // namespace zg
