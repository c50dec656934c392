// Reading and writing of free-form JSON values with the system's rules.
//
// Reading: nesting up to kMaxJSONDepth levels without recursion that can overflow the stack,
// invalid UTF-8 (and lone UTF-16 surrogate escapes) read as U+FFFD, numbers beyond the double
// range refused. Writing: compact, object members in ascending byte order of their names, numbers
// in the shortest text that reads back to the same double, "<" ">" "&" U+2028 U+2029 and control
// characters escaped, each invalid UTF-8 byte written as \ufffd.
//
// All functions are pure and safe to call from several threads at once.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zg::wire {

// Deepest nesting of arrays and objects that a read accepts; deeper input is a clean error.
inline constexpr std::size_t kMaxJSONDepth = 1024;

// Parses one JSON document (surrounding whitespace allowed, nothing else). The error text names
// the fault and its place, e.g. "syntax error at line 1, column 8"; it is meant to follow
// "Invalid JSON: " in an answer. Integers within 64 bits are held as int64/uint64, other numbers
// as double. Allocates from `sp` (the default resource when empty).
Result<boost::json::value> ParseJSON(std::string_view text, boost::json::storage_ptr sp = {});

// An immutable parsed document whose nodes live in an arena owned by the document itself: parsing
// is cheaper and destruction is one release, whatever the depth. Parts of it are handed out as
// aliasing shared pointers (see records.h), so nothing is copied out of it.
using SharedJSON = std::shared_ptr<const boost::json::value>;
Result<SharedJSON> ParseSharedJSON(std::string_view text);

// Appends the compact JSON text of `v` to `out` (no trailing newline).
void WriteJSON(const boost::json::value& v, std::string& out);
void WriteJSON(const boost::json::object& o, std::string& out);

// What kind of value `v` is, for error texts: "null", "a boolean", "a number", "a string",
// "an array", "an object". Never its content, which may be a secret.
const char* KindName(const boost::json::value& v);

// The compact JSON text of `v` (no trailing newline; answer bodies add "\n" themselves).
std::string EncodeJSON(const boost::json::value& v);

// Appends `s` as one quoted, escaped JSON string.
void WriteJSONString(std::string_view s, std::string& out);

// Appends a double in the shortest form that reads back to the same double, in exponent form from
// 1e21 up and below 1e-6 ("1e+21", "1e-7"), whole numbers below that without fraction. Non-finite
// doubles, which no read produces, are written as null.
void WriteJSONNumber(double d, std::string& out);
// The double a number literal stands for: the parser's own conversion can be one unit in the last
// place off, so `literal` is read again for the nearest double (`parsed` when it cannot be).
double NearestDouble(double parsed, std::string_view literal);

// Appends an integer exactly (typed integer fields). Free-form integers written by WriteJSON go
// through double instead, as every free-form number is a double.
void WriteJSONInt(std::int64_t i, std::string& out);

// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace zg::wire
