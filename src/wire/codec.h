// Reading and writing of the typed records of records.h. One declarative field table per record
// (JSON key, member, write rule) drives both directions.
//
// Reading: keys match a field exactly, else without regard to ASCII letter case; of a key given
// twice the later value wins; JSON null leaves a field empty; keys that match no field are
// ignored; a value of the wrong kind fails the whole read (integer fields take only numbers
// without fraction or exponent in signed 64-bit range); a null element of "messages" reads as an
// empty message; records marked lenient (records.h) are read by their own rules and never fail;
// invalid UTF-8 is read as U+FFFD. The error text names the field and the expected kind,
// e.g. `field "max_tokens": expected an integer, got 1.5`, and is meant to follow "Invalid JSON: ".
//
// Writing: compact, fields in table order, "always" fields written whatever their value and
// "omit-empty" fields left out when empty (an optional that is present is never empty, but a
// present empty list is), "if-present" fields written whenever their optional holds a value,
// free-form values by WriteJSON. No trailing newline.
//
// Decode and Write are provided for the records AnthropicRequest, OpenAIChatRequest, ZeltoRequest,
// ZeltoResponse, ZeltoStreamEvent, AnthropicResponse, AnthropicStreamEvent, OpenAIChatResponse,
// ResponsesRequest, ResponsesResponse and ResponsesStreamEvent.
// Pure functions, safe to call from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "wire/records.h"

namespace zg::wire {

// Reads one record from a JSON document, straight from the text: members that match no field are
// skipped without being built, and only free-form values are kept as trees (in one arena that
// they keep alive); nothing of `text` is referenced after the call.
template <class R>
Result<R> Decode(std::string_view text);

// The same read through a whole parsed tree first: the same record, or the same error, for any
// input. For tests, and for the inputs whose reading depends on the whole tree (a key given twice
// in one object, where the later value wins in the place of the earlier; text that does not
// parse, whose error names its place).
template <class R>
Result<R> DecodeDOM(std::string_view text);

// Appends the JSON text of `r` to `out`.
template <class R>
void Write(const R& r, std::string& out);

template <class R>
std::string Encode(const R& r) {
  std::string out;
  Write(r, out);
  return out;
}

}  // namespace zg::wire
