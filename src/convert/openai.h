// Conversions between the OpenAI Chat Completions dialect and the upstream dialect. Pure, lenient
// functions (content they do not understand is dropped, keys with missing or wrongly typed values
// read as empty); the only outside input is the clock for "created", which callers may pass in.
// Safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "convert/stream_blocks.h"
#include "wire/records.h"

namespace zg::convert {

// Seconds since the Unix epoch, the default "created" of the answers.
std::int64_t UnixNow();

// The upstream request for `req`; `resolvedModel` is the upstream model id chosen for req.Model.
// Never fails today; the result type leaves room for a conversion that can. Free-form values
// (tool schemas) are shared with `req`, not copied.
Result<wire::ZeltoRequest> OpenAIToZelto(const wire::OpenAIChatRequest& req,
                                         std::string_view resolvedModel);
// The same, moving the request's texts into the upstream request instead of copying them: `req`
// is left with its Model, Stream and limits, and texts that are empty or taken.
Result<wire::ZeltoRequest> OpenAIToZelto(wire::OpenAIChatRequest&& req,
                                         std::string_view resolvedModel);

// The whole answer ("chat.completion") for the upstream's whole answer. `model` is the model name
// as the client sent it; the answer's id is "chatcmpl-" + requestID.
wire::OpenAIChatResponse ZeltoToOpenAI(const wire::ZeltoResponse& kResp, std::string_view model,
                                       std::string_view requestID,
                                       std::int64_t created = UnixNow());
// The same, moving the answer's texts instead of copying them.
wire::OpenAIChatResponse ZeltoToOpenAI(wire::ZeltoResponse&& kResp, std::string_view model,
                                       std::string_view requestID,
                                       std::int64_t created = UnixNow());
// The same into `answer`, whatever it held before: a record kept from one answer to the next keeps
// the room of its strings and list.
void ZeltoToOpenAI(wire::ZeltoResponse&& kResp, std::string_view model, std::string_view requestID,
                   std::int64_t created, wire::OpenAIChatResponse& answer);

// Converts one upstream stream into "chat.completion.chunk" records as the official API streams
// them: text as content deltas, each tool-use block as one tool call (an opening piece with id and
// name, then argument fragments), thinking not at all; the role on the first chunk; exactly one
// chunk with a finish reason. One instance per stream, used by one task.
class OpenAIStreamConverter {
 public:
  // `model` is the model name as the client sent it; `requestID` is generated once per stream.
  // `clock` gives "created", read anew for each chunk.
  OpenAIStreamConverter(std::string model, std::string requestID,
                        std::int64_t (*clock)() = &UnixNow);

  // Hands the chunks for one upstream event to `out`; every chunk has one choice.
  void Convert(const wire::ZeltoStreamEvent& event, EventSink<wire::OpenAIChatResponse> out);

  // Nothing closes a stream in this dialect but the end marker, which is framing: the finishing
  // chunk comes with message_delta or message_stop.
  void Finish(EventSink<wire::OpenAIChatResponse>) {}

 private:
  // The chunks are one record per thread, refilled for each: delta() empties its delta for the
  // next chunk (with `content`, or none when null), send() completes it and hands it on.
  wire::OpenAIMessage& delta(const std::string* content);
  wire::OpenAIToolCall& toolPiece();
  void send(EventSink<wire::OpenAIChatResponse>& out, std::string_view finish = {},
            const wire::OpenAIUsage* usage = nullptr);

  std::string model_;
  std::string requestID_;
  std::int64_t (*clock_)();
  StreamTrack track_;
  bool roleWritten_ = false;
  bool finished_ = false;  // a chunk with a finish reason was written
};

// ---- Steps of the conversions, exposed for tests ----

struct SystemAndMessages {
  std::string System;  // the texts of the "system" messages joined by "\n\n"
  std::vector<const wire::OpenAIChatMessage*> Messages;  // every other message, in order
};
SystemAndMessages ExtractSystemMessage(const std::vector<wire::OpenAIChatMessage>& messages);

// One message.
wire::ZeltoMessage convertOpenAIMessage(const wire::OpenAIChatMessage& msg);

// The stop sequences of "stop": a string as one sequence, a list as its strings; absent otherwise.
std::optional<std::vector<std::string>> parseStopSequences(const wire::Json& stop);

std::vector<wire::ZeltoTool> convertOpenAITools(const std::vector<wire::OpenAITool>& tools);

// The OpenAI finish reason for an upstream stop reason; absent for the empty string.
std::optional<std::string> mapStopReason(std::string_view reason);

}  // namespace zg::convert
