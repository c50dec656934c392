// Hexadecimal digits of bytes, for ids, digests and escapes, and the value of a digit read back.
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace zg {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of one hexadecimal digit of either case, or -1 for any other character.
inline constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the two digits of `byte` to `out`.
inline void AppendHex(std::string& out, unsigned char byte, bool upper = false) {
  const char* digits = upper ? kUpperHexDigits : kLowerHexDigits;
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 15]);
}

// The lower-case digits of `n` bytes.
inline std::string HexOf(const unsigned char* bytes, std::size_t n) {
  std::string out(2 * n, '\0');  // written in place: ids are made twice per request
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kLowerHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kLowerHexDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace zg
