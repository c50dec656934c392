/*
 * Takes arbitrary bytes through JSON parsing, record reading, conversion and writing, and returns
 * a text naming a broken property, or an empty string. The free-form parse comes first, then the
 * comparison of the two readers for five record types, then the conversions of whichever types the
 * bytes read as. A reader disagreement or a failed conversion returns at once, while faults in
 * written text collect in one string that keeps the first. The echo taken from a Responses request
 * is handed on to the conversions of answers and stream events, so the request has to be read
 * before them.
 */
#include "wire_check.h"

#include "convert/anthropic.h"
#include "convert/openai.h"
#include "convert/responses.h"
#include "wire/codec.h"
#include "wire/json.h"

namespace zg::fuzz {
namespace {

// Written text must read back, and writing what was read must give the same text again.
std::string checkWritten(std::string_view what, const std::string& text) {
  // ToValidUTF8 serves as the test here: a text it changes held invalid bytes.
  if (wire::ToValidUTF8(text) != text) return std::string(what) + ": wrote invalid UTF-8";
  auto back = wire::ParseJSON(text);
  if (!back.ok()) return std::string(what) + ": wrote unreadable JSON: " + back.error().text;
  // The text itself is not compared, since its writer may lay it out differently from EncodeJSON.
  // Only the re-encoded form must come out the same a second time.
  if (wire::EncodeJSON(*back) != wire::EncodeJSON(*wire::ParseJSON(wire::EncodeJSON(*back)))) {
    return std::string(what) + ": canonical form not stable";
  }
  return {};
}

// Faults only a failed read with an empty message; a good read and a failure that explains itself
// both give an empty string.
template <class R>
std::string checkFailure(const Result<R>& r) {
  return !r.ok() && r.error().text.empty() ? "read failed without a message" : "";
}

// The reader that goes straight from the text and the one through a parsed tree give the same
// record (the same written text) or the same error.
template <class R>
std::string checkReadersAgree(std::string_view what, std::string_view data) {
  auto direct = wire::Decode<R>(data);
  auto tree = wire::DecodeDOM<R>(data);
  std::string prefix = std::string(what) + ": the readers ";
  // Settled first, because below this line both results are values or both are errors, and each
  // may be used as such.
  if (direct.ok() != tree.ok()) return prefix + "disagree on whether it reads";
  if (!direct.ok()) {
    if (direct.error().text == tree.error().text) return {};
    return prefix + "fail differently: " + direct.error().text + " | " + tree.error().text;
  }
  // Records are compared through their written form, so a difference that Encode does not write
  // would pass.
  if (wire::Encode(*direct) == wire::Encode(*tree)) return {};
  return prefix + "read different records";
}

}  // namespace

std::string CheckWireInput(std::string_view data) {
  std::string fault;
  // Keeps the first fault and skips later checks. The text is an argument, built before the call,
  // so converters and writers still run on the input after a fault.
  auto check = [&](std::string_view what, const std::string& text) {
    if (fault.empty()) fault = checkWritten(what, text);
  };

  auto value = wire::ParseJSON(data);
  if (value.ok()) {
    std::string once = wire::EncodeJSON(*value);
    check("free-form value", once);
    auto again = wire::ParseJSON(once);
    // The order of the tests matters: an empty fault means check has just parsed this same text,
    // so there is a value to dereference. The text is already canonical, hence it must match byte
    // for byte.
    if (fault.empty() && wire::EncodeJSON(*again) != once) fault = "free-form value: not stable";
  } else if (value.error().text.empty()) {
    return "parse failed without a message";
  }

  // The braced list is built in full before the loop starts, so all five comparisons run even when
  // the first one disagrees. Each string is empty on agreement.
  for (std::string agreed : {
           checkReadersAgree<wire::AnthropicRequest>("anthropic request", data),
           checkReadersAgree<wire::OpenAIChatRequest>("openai request", data),
           checkReadersAgree<wire::ResponsesRequest>("responses request", data),
           checkReadersAgree<wire::ZeltoResponse>("upstream answer", data),
           checkReadersAgree<wire::ZeltoStreamEvent>("upstream event", data),
       }) {
    if (!agreed.empty()) return agreed;
  }

  // The types do not exclude each other: the same bytes may read as several requests, and each
  // that reads is converted. A request that reads must also convert.
  if (auto req = wire::Decode<wire::AnthropicRequest>(data); req.ok()) {
    auto z = convert::AnthropicToZelto(*req, "model");
    if (!z.ok()) return "anthropic conversion failed";
    check("anthropic to upstream", wire::Encode(*z));
  } else if (fault.empty()) {
    fault = checkFailure(req);
  }

  if (auto req = wire::Decode<wire::OpenAIChatRequest>(data); req.ok()) {
    auto z = convert::OpenAIToZelto(*req, "model");
    if (!z.ok()) return "openai conversion failed";
    check("openai to upstream", wire::Encode(*z));
  } else if (fault.empty()) {
    fault = checkFailure(req);
  }

  // What a Responses answer echoes comes from its request: the input's own when it reads as one.
  convert::ResponsesEcho echo;
  if (auto req = wire::Decode<wire::ResponsesRequest>(data); req.ok()) {
    // Stays default-built when the input is no Responses request; the answer and stream
    // conversions below then run with that.
    echo = convert::EchoOf(*req);
    (void)convert::CheckResponsesRequest(*req);
    // Runs whatever the request check above answered: its result is dropped, so even a request it
    // refuses has to convert.
    auto z = convert::ResponsesToZelto(*req, "model");
    if (!z.ok()) return "responses conversion failed";
    check("responses to upstream", wire::Encode(*z));
  } else if (fault.empty()) {
    fault = checkFailure(req);
  }

  if (auto resp = wire::Decode<wire::ZeltoResponse>(data); resp.ok()) {
    check("upstream to anthropic", wire::Encode(convert::ZeltoToAnthropic(*resp, "m", "id")));
    check("upstream to openai", wire::Encode(convert::ZeltoToOpenAI(*resp, "m", "id", 1)));
    check("upstream to responses",
          wire::Encode(convert::ZeltoToResponses(*resp, "m", "id", echo, 1)));
  }

  if (auto event = wire::Decode<wire::ZeltoStreamEvent>(data); event.ok()) {
    // Each event as the start, middle and end of a block, as a stream may send it anywhere.
    convert::AnthropicStreamConverter anthropic("m", "id");
    convert::OpenAIStreamConverter openai("m", "id");
    // One stream that ends, one that breaks after the same events.
    convert::ResponsesStreamConverter responses("m", "id", echo, 1);
    convert::ResponsesStreamConverter broken("m", "id", echo, 1);
    std::vector<wire::AnthropicStreamEvent> a;
    std::vector<wire::OpenAIChatResponse> o;
    std::vector<wire::ResponsesStreamEvent> r;
    std::vector<wire::ResponsesStreamEvent> f;
    // The converters keep their state across rounds, and each vector gathers the output of all
    // three plus that of the closing call.
    for (int round = 0; round < 3; ++round) {
      anthropic.Convert(*event, a);
      openai.Convert(*event, o);
      responses.Convert(*event, r);
      broken.Convert(*event, f);
    }
    anthropic.Finish(a);
    responses.Finish(r);
    broken.Fail("upstream stream broke", f);
    // Each event is checked as a JSON text of its own, not as part of a joined stream.
    for (const auto& e : a) check("stream to anthropic", wire::Encode(e));
    for (const auto& c : o) check("stream to openai", wire::Encode(c));
    for (const auto& e : r) check("stream to responses", wire::Encode(e));
    for (const auto& e : f) check("broken stream to responses", wire::Encode(e));
  }
  return fault;
}

}  // namespace zg::fuzz
