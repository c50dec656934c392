// Small text helpers shared by the subsystems. Pure; safe from any thread.
#pragma once

#include <cctype>
#include <string>

namespace zg {

// A library's message as the tail of one of our "context: cause" texts: its first letter lower
// case, unless the second is upper case too (an acronym: "IP address", "RFS specific error").
inline std::string LowerFirst(std::string text) {
  if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace zg
