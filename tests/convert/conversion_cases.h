// Test support for the converter tests: the table rows (a JSON input and the bytes it must give),
// and the steps that read JSON text into records and run it through a conversion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "wire/codec.h"
#include "wire/records.h"

namespace zg::convert::testing {

// A request or answer and the bytes its conversion writes.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// Upstream stream events (one JSON document each) and what the converter writes for them.
struct StreamCase {
  const char* name;
  std::vector<std::string> upstream;
  std::vector<std::string> written;
};

// Reads `in` as a `Request`, converts it with `convert(request, "zm")` (the upstream model) and
// writes the result; "read error: …" or "convert error: …" when a step fails.
template <class Request, class Convert>
std::string RequestToZelto(std::string_view in, Convert convert) {
  auto req = wire::Decode<Request>(in);
  if (!req.ok()) return "read error: " + req.error().text;
  auto z = convert(*req, "zm");
  if (!z.ok()) return "convert error: " + z.error().text;
  return wire::Encode(*z);
}

// Reads `in` as the upstream's whole answer and writes what `convert` makes of it; "read error: …"
// when it does not read.
template <class Convert>
std::string AnswerFromZelto(std::string_view in, Convert convert) {
  auto resp = wire::Decode<wire::ZeltoResponse>(in);
  if (!resp.ok()) return "read error: " + resp.error().text;
  return wire::Encode(convert(*resp));
}

// The upstream stream events, each read from its JSON document; the first that does not read
// fails them all.
inline Result<std::vector<wire::ZeltoStreamEvent>> ReadEvents(
    const std::vector<std::string>& upstream) {
  std::vector<wire::ZeltoStreamEvent> events;
  for (const auto& line : upstream) {
    auto event = wire::Decode<wire::ZeltoStreamEvent>(line);
    if (!event.ok()) return event.error();
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace zg::convert::testing
