// Conversions between the OpenAI Responses dialect and the upstream dialect. Pure, lenient
// functions in the manner of the Chat Completions ones (content they do not understand is dropped);
// the only outside input is the clock for "created_at", which callers may pass in. Safe to call
// from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "convert/openai.h"
#include "convert/stream_blocks.h"
#include "wire/records.h"

namespace zg::convert {

// What an answer repeats of its request and what shapes it, taken from the request before the
// request record goes and kept for the whole exchange.
struct ResponsesEcho {
  wire::Json Instructions;
  std::optional<std::int64_t> MaxOutputTokens;
  std::vector<wire::ResponsesTool> Tools;  // the function tools, the only ones passed on
  wire::Json ToolChoice;
  bool ParallelToolCalls = true;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  wire::Json Reasoning;
  wire::Json Text;
  wire::Json Metadata;
  std::string PromptCacheKey;

  // Whether the client offered a function tool of this name. A tool use under any other name is
  // left out of the answer: the client could not run it.
  bool Offers(std::string_view name) const;
};

ResponsesEcho EchoOf(const wire::ResponsesRequest& req);

// The 400 message for a request this dialect cannot serve, or empty when it can: one that asks for
// stored state, or whose input is missing, null, empty or neither a string nor a list. The model
// is the caller's to check: counting tokens needs none.
std::string_view CheckResponsesRequest(const wire::ResponsesRequest& req);

// The upstream request for `req`; `resolvedModel` is the upstream model id chosen for req.Model.
// Never fails today. Free-form values (tool schemas) are shared with `req`, not copied.
Result<wire::ZeltoRequest> ResponsesToZelto(const wire::ResponsesRequest& req,
                                            std::string_view resolvedModel);

// The whole answer (a Response object) for the upstream's whole answer. `model` is the model name
// as the client sent it; the answer's id is "resp_" + requestID.
wire::ResponsesResponse ZeltoToResponses(const wire::ZeltoResponse& kResp, std::string_view model,
                                         std::string_view requestID, const ResponsesEcho& echo,
                                         std::int64_t created = UnixNow());

// Converts one upstream stream into the Responses event sequence: response.created and
// response.in_progress, then per upstream block one output item (reasoning, message or
// function_call) opened, filled by deltas and closed, and last response.completed (or
// response.incomplete) carrying the whole Response, which equals the whole answer of the same
// upstream answer. Every event has the next sequence number from 0. One instance per stream, used
// by one task; `echo` must outlive it.
class ResponsesStreamConverter {
 public:
  ResponsesStreamConverter(std::string model, std::string requestID, const ResponsesEcho& echo,
                           std::int64_t created = UnixNow());

  void Convert(const wire::ZeltoStreamEvent& event, EventSink<wire::ResponsesStreamEvent> out);

  // The closing events of a stream that ended without error.
  void Finish(EventSink<wire::ResponsesStreamEvent> out);

  // The end of a stream that broke after it began: response.failed with the items finished so far;
  // nothing follows it.
  void Fail(std::string_view message, EventSink<wire::ResponsesStreamEvent> out);

 private:
  wire::ResponsesStreamEvent event(const char* type);
  wire::ResponsesStreamEvent itemEvent(const char* type);
  wire::ResponsesStreamEvent partEvent(const char* type, bool summary);
  static wire::ResponsesPart part(bool summary, std::string text);
  void begin(EventSink<wire::ResponsesStreamEvent> out);
  void openBlock(const wire::ZeltoContent& block, EventSink<wire::ResponsesStreamEvent> out);
  void delta(std::string_view text, EventSink<wire::ResponsesStreamEvent> out);
  void closeBlock(EventSink<wire::ResponsesStreamEvent> out);
  void complete(EventSink<wire::ResponsesStreamEvent> out);

  std::string model_;
  std::string requestID_;
  const ResponsesEcho& echo_;
  std::int64_t created_;
  std::int64_t sequence_ = 0;
  bool begun_ = false;  // response.created and response.in_progress written
  bool ended_ = false;  // response.completed, .incomplete or .failed written
  StreamTrack track_;
  bool itemOpen_ = false;                    // an output item was added and is not done yet
  wire::ResponsesItem item_;                 // the open item
  std::string text_;                         // its text, summary or arguments so far
  std::vector<wire::ResponsesItem> output_;  // the items done
  std::string stopReason_;
  std::int64_t outputTokens_ = 0;
  std::int64_t inputTokens_ = 0;
};

}  // namespace zg::convert
