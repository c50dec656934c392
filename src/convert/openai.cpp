#include "convert/openai.h"

#include <chrono>
#include <cstdint>
#include <type_traits>

#include "convert/lookup.h"
#include "wire/json.h"

namespace zg::convert {
namespace json = boost::json;
using wire::ZeltoContent;

// Takes the wall clock, since a steady clock has no fixed relation to the epoch.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SystemAndMessages ExtractSystemMessage(const std::vector<wire::OpenAIChatMessage>& messages) {
  SystemAndMessages out;
  out.Messages.reserve(messages.size());
  for (const auto& m : messages) {
    if (m.Role == "system") {
      // A content that is not a string adds no text, but still the separator.
      if (!out.System.empty()) out.System.append("\n\n");
      if (m.Content.IsText()) out.System.append(m.Content.text);
    } else {
      out.Messages.push_back(&m);
    }
  }
  return out;
}

namespace {

template <class Part>
std::optional<ZeltoContent> convertPart(Part& p) {
  if (p.Type == "text") return ZeltoContent{.Type = "text", .Text = take(p.Text)};
  if (p.Type == "image_url") return ZeltoContent{.Type = "image", .ImageURL = take(p.ImageURL.URL)};
  return std::nullopt;
}

template <class Call>
ZeltoContent convertToolCall(Call& call) {
  ZeltoContent c{
      .Type = "tool_use", .ToolUseID = take(call.ID), .ToolName = take(call.Function.Name)};
  const std::string& arguments = call.Function.Arguments;
  if (!arguments.empty()) {
    // Arguments that are not JSON, or JSON null, leave the call without input.
    auto input = wire::ParseSharedJSON(arguments);
    if (input.ok() && !(*input)->is_null()) c.ToolInput = std::move(input).value();
  }
  return c;
}

template <class Message>
wire::ZeltoMessage convertMessage(Message& m) {
  wire::ZeltoMessage out;
  using Kind = wire::TextOrList<wire::OpenAIContentPart>::Kind;
  if (m.Role == "tool") {
    // A tool result replaces the message as a whole.
    out.Role = "user";
    out.Content.emplace(1);
    auto& block = out.Content->front();
    block.Type = "tool_result";
    block.ToolUseID = take(m.ToolCallID);
    // A list of parts carries their texts, joined as an Anthropic tool result's are.
    if (m.Content.IsText()) {
      block.Text = take(m.Content.text);
    } else {
      for (const auto& part : m.Content.list) block.Text.append(part.Text);
    }
    return out;
  }
  out.Role = take(m.Role);
  if (m.Content.kind == Kind::kNone || m.Content.IsText()) {
    out.Content.emplace();
    out.Content->reserve(1 + m.ToolCalls.size());
    out.Content->push_back({.Type = "text", .Text = take(m.Content.text)});
  } else if (m.Content.IsList()) {
    for (auto& part : m.Content.list) {
      auto block = convertPart(part);
      if (!block) continue;
      if (!out.Content) out.Content.emplace();
      out.Content->push_back(std::move(*block));
    }
  }
  for (auto& call : m.ToolCalls) {
    if (!out.Content) out.Content.emplace();
    out.Content->push_back(convertToolCall(call));
  }
  return out;
}

template <class Request>
Result<wire::ZeltoRequest> toZelto(Request& req, std::string_view resolvedModel) {
  wire::ZeltoRequest z;
  z.Messages.reserve(req.Messages.size());
  for (auto& m : req.Messages) {
    if (m.Role == "system") {
      // A content that is not a string adds no text, but still the separator.
      if (!z.System.empty()) z.System.append("\n\n");
      if (m.Content.IsText()) z.System.append(m.Content.text);
    } else {
      z.Messages.push_back(convertMessage(m));
    }
  }
  z.ModelID = resolvedModel;
  // A present limit is taken as sent, 0 included (which then leaves "maxTokens" out).
  z.MaxTokens = req.MaxTokens ? *req.MaxTokens : req.MaxCompletionTokens.value_or(4096);
  z.Stream = req.Stream;
  z.Temperature = req.Temperature;
  z.TopP = req.TopP;
  if (auto stop = parseStopSequences(req.Stop)) z.StopSequences = std::move(*stop);
  if (!req.Tools.empty()) z.Tools = convertOpenAITools(req.Tools);
  return z;
}

}  // namespace

wire::ZeltoMessage convertOpenAIMessage(const wire::OpenAIChatMessage& m) {
  return convertMessage(m);
}

// A JSON null counts as absent. A list without strings is different: it gives a present but empty
// result.
std::optional<std::vector<std::string>> parseStopSequences(const wire::Json& stop) {
  if (!stop) return std::nullopt;
  if (stop->is_string()) return std::vector<std::string>{std::string(stringOf(*stop))};
  if (!stop->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::value& el : stop->get_array()) {
    if (el.is_string()) out.emplace_back(stringOf(el));
  }
  return out;
}

std::vector<wire::ZeltoTool> convertOpenAITools(const std::vector<wire::OpenAITool>& tools) {
  std::vector<wire::ZeltoTool> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    out.push_back({t.Function.Name, t.Function.Description, t.Function.Parameters});
  }
  return out;
}

Result<wire::ZeltoRequest> OpenAIToZelto(const wire::OpenAIChatRequest& req,
                                         std::string_view resolvedModel) {
  return toZelto(req, resolvedModel);
}

Result<wire::ZeltoRequest> OpenAIToZelto(wire::OpenAIChatRequest&& req,
                                         std::string_view resolvedModel) {
  return toZelto(req, resolvedModel);
}

// For example, "max_tokens" becomes "length" and "end_turn" becomes "stop". Answers with tool
// calls do not come through here; their callers set "tool_calls" themselves.
std::optional<std::string> mapStopReason(std::string_view reason) {
  if (reason.empty()) return std::nullopt;
  if (reason == "tool_use") return std::string("tool_calls");
  if (reason == "max_tokens") return std::string("length");
  return std::string("stop");  // end_turn, stop_sequence and anything unknown
}

namespace {

template <class Response>
void toOpenAI(Response& kResp, std::string_view model, std::string_view requestID,
              std::int64_t created, wire::OpenAIChatResponse& r) {
  wire::OpenAIMessage message{.Role = "assistant", .Content = std::string()};
  for (auto& b : kResp.Output.Message.Content) {
    if (b.Type == "text") {
      if (message.Content->empty()) {
        message.Content = take(b.Text);
      } else {
        message.Content->append(b.Text);
      }
    } else if (b.Type == "tool_use") {
      auto k = static_cast<std::int64_t>(message.ToolCalls.size());
      wire::OpenAIToolCall call{.ID = toolUseIDFor(b.ToolUseID, requestID, k), .Type = "function"};
      call.Function.Name = take(b.ToolName);
      if (b.ToolInput) {
        wire::WriteJSON(*b.ToolInput, call.Function.Arguments);
      } else {
        call.Function.Arguments = "null";
      }
      message.ToolCalls.push_back(std::move(call));
    }
  }
  auto finish = message.ToolCalls.empty() ? mapStopReason(kResp.StopReason)
                                          : std::optional<std::string>("tool_calls");
  r.ID.assign("chatcmpl-").append(requestID);
  r.Object = "chat.completion";
  r.Created = created;
  r.Model = model;
  if (!r.Choices) r.Choices.emplace();
  r.Choices->clear();
  r.Choices->push_back(
      {.Index = 0, .Message = std::move(message), .FinishReason = std::move(finish)});
  r.Usage =
      wire::OpenAIUsage{.PromptTokens = kResp.Usage.InputTokens,
                        .CompletionTokens = kResp.Usage.OutputTokens,
                        .TotalTokens = TokenSum(kResp.Usage.InputTokens, kResp.Usage.OutputTokens)};
}

}  // namespace

wire::OpenAIChatResponse ZeltoToOpenAI(const wire::ZeltoResponse& kResp, std::string_view model,
                                       std::string_view requestID, std::int64_t created) {
  wire::OpenAIChatResponse r;
  toOpenAI(kResp, model, requestID, created, r);
  return r;
}

wire::OpenAIChatResponse ZeltoToOpenAI(wire::ZeltoResponse&& kResp, std::string_view model,
                                       std::string_view requestID, std::int64_t created) {
  wire::OpenAIChatResponse r;
  toOpenAI(kResp, model, requestID, created, r);
  return r;
}

void ZeltoToOpenAI(wire::ZeltoResponse&& kResp, std::string_view model, std::string_view requestID,
                   std::int64_t created, wire::OpenAIChatResponse& answer) {
  toOpenAI(kResp, model, requestID, created, answer);
}

OpenAIStreamConverter::OpenAIStreamConverter(std::string model, std::string requestID,
                                             std::int64_t (*clock)())
    : model_(std::move(model)), requestID_(std::move(requestID)), clock_(clock) {}

namespace {

// The chunk record of this thread, refilled for every chunk of every stream on it, so that its
// strings and its one choice keep their room from one chunk to the next.
wire::OpenAIChatResponse& keptChunk() {
  thread_local wire::OpenAIChatResponse chunk = [] {
    wire::OpenAIChatResponse c;
    c.Object = "chat.completion.chunk";
    c.Choices.emplace(1);
    c.Choices->front().Delta.emplace();
    return c;
  }();
  return chunk;
}

}  // namespace

wire::OpenAIMessage& OpenAIStreamConverter::delta(const std::string* content) {
  wire::OpenAIMessage& d = *keptChunk().Choices->front().Delta;
  d.Role.clear();
  d.ToolCalls.clear();
  if (content != nullptr) {
    d.Content = *content;
  } else {
    d.Content.reset();
  }
  return d;
}

wire::OpenAIToolCall& OpenAIStreamConverter::toolPiece() {
  wire::OpenAIToolCall& call = delta(nullptr).ToolCalls.emplace_back();
  call.Index = track_.toolBlocks - 1;
  return call;
}

void OpenAIStreamConverter::send(EventSink<wire::OpenAIChatResponse>& out, std::string_view finish,
                                 const wire::OpenAIUsage* usage) {
  wire::OpenAIChatResponse& c = keptChunk();
  wire::OpenAIChoice& choice = c.Choices->front();
  if (!roleWritten_) {
    // Client libraries assemble the message from the chunks and need its role once.
    choice.Delta->Role = "assistant";
    roleWritten_ = true;
  }
  if (finish.empty()) {
    choice.FinishReason.reset();
  } else {
    choice.FinishReason = finish;
    finished_ = true;
  }
  c.ID.assign("chatcmpl-").append(requestID_);
  c.Created = clock_();
  c.Model = model_;
  if (usage != nullptr) {
    c.Usage = *usage;
  } else {
    c.Usage.reset();
  }
  out(c);
}

void OpenAIStreamConverter::Convert(const wire::ZeltoStreamEvent& event,
                                    EventSink<wire::OpenAIChatResponse> out) {
  const std::string_view type = event.Type;
  if (type == "content_block_delta") {
    if (event.Delta.Type == "signature_delta") return;
    switch (track_.kind) {
      case BlockKind::kThinking:
        return;  // thinking is not part of the answer in this dialect
      case BlockKind::kToolUse:
        track_.inputStreamed = true;
        toolPiece().Function.Arguments = event.Delta.Text;
        send(out);
        return;
      case BlockKind::kText:
        delta(&event.Delta.Text);
        send(out);
        return;
    }
  } else if (type == "content_block_start") {
    const wire::ZeltoContent& block = BlockOf(event);
    track_.Open(block);
    if (track_.kind == BlockKind::kToolUse) {
      std::int64_t k = track_.toolBlocks++;
      wire::OpenAIToolCall& call = toolPiece();
      call.ID = toolUseIDFor(block.ToolUseID, requestID_, k);
      call.Type = "function";
      call.Function.Name = block.ToolName;
      send(out);
    } else if (track_.kind == BlockKind::kText && !block.Text.empty()) {
      delta(&block.Text);
      send(out);
    }
  } else if (type == "content_block_stop") {
    if (track_.kind == BlockKind::kToolUse && !track_.inputStreamed && track_.toolInput) {
      // A tool that arrived with its whole input and no fragments: the input as one fragment.
      wire::WriteJSON(*track_.toolInput, toolPiece().Function.Arguments);
      send(out);
    }
    track_.Open({});
  } else if (type == "message_start") {
    if (event.Usage) track_.inputTokens = event.Usage->InputTokens;
  } else if (type == "message_delta") {
    std::optional<std::string> finish;
    if (!finished_) {
      finish = track_.toolBlocks > 0 ? std::optional<std::string>("tool_calls")
                                     : mapStopReason(event.StopReason);
    }
    delta(nullptr);
    if (event.Usage) {
      std::int64_t prompt = track_.InputTokensOf(event);
      const wire::OpenAIUsage usage{.PromptTokens = prompt,
                                    .CompletionTokens = event.Usage->OutputTokens,
                                    .TotalTokens = TokenSum(prompt, event.Usage->OutputTokens)};
      send(out, finish.value_or(std::string()), &usage);
    } else {
      send(out, finish.value_or(std::string()));
    }
  } else if (type == "message_stop") {
    if (finished_) return;
    delta(nullptr);
    send(out, track_.toolBlocks > 0 ? "tool_calls" : "stop");
  }
}

}  // namespace zg::convert
