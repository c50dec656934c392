#include "convert/anthropic.h"

#include <type_traits>

#include "convert/lookup.h"
#include "wire/json.h"

namespace zg::convert {
namespace json = boost::json;
using wire::ZeltoContent;

namespace {

// A tool result's content: a string as is, a list as the concatenation of its parts' texts.
template <class Parts>
std::string flattenParts(Parts& content) {
  if (content.IsText()) return take(content.text);
  std::string out;
  for (const wire::TextPart& part : content.list) {
    if (part.Text) out.append(*part.Text);
  }
  return out;
}

// The upstream block for one element of a message's content list, if it is one we carry.
template <class Block>
std::optional<ZeltoContent> convertBlock(Block& b) {
  const std::string& type = b.Type;
  ZeltoContent c;
  if (type == "text") {
    c.Type = "text";
    c.Text = take(b.Text);
  } else if (type == "image") {
    if (!b.Source) return std::nullopt;
    auto& source = *b.Source;
    c.Type = "image";
    if (source.Type == "base64") {
      c.ImageB64 = take(source.Data);
      c.MimeType = take(source.MediaType);
    } else if (source.Type == "url") {
      c.ImageURL = take(source.URL);
    } else {
      return std::nullopt;
    }
  } else if (type == "tool_use") {
    c.Type = "tool_use";
    c.ToolUseID = take(b.ID);
    c.ToolName = take(b.Name);
    c.ToolInput = b.Input;  // shared with the request, not copied
  } else if (type == "tool_result") {
    c.Type = "tool_result";
    c.ToolUseID = take(b.ToolUseID);
    c.Text = flattenParts(b.Content);
  } else {
    return std::nullopt;
  }
  return c;
}

template <class Message>
wire::ZeltoMessage convertMessage(Message& msg) {
  wire::ZeltoMessage out;
  out.Role = take(msg.Role);
  if (msg.Content.IsText()) {
    out.Content.emplace(1);
    out.Content->front().Type = "text";
    out.Content->front().Text = take(msg.Content.text);
  } else if (msg.Content.IsList()) {
    for (auto& el : msg.Content.list) {
      auto block = convertBlock(el);
      if (!block) continue;
      if (!out.Content) out.Content.emplace().reserve(msg.Content.list.size());
      out.Content->push_back(std::move(*block));
    }
  }
  return out;
}

template <class System>
std::string systemText(System& system) {
  if (system.IsText()) return take(system.text);
  std::string out;
  for (const wire::TextPart& block : system.list) {
    if (!block.Text) continue;
    if (!out.empty()) out.append("\n\n");
    out.append(*block.Text);
  }
  return out;
}

template <class Request>
Result<wire::ZeltoRequest> toZelto(Request& req, std::string_view resolvedModel) {
  wire::ZeltoRequest z;
  z.System = systemText(req.System);
  z.Messages.reserve(req.Messages.size());
  for (auto& m : req.Messages) z.Messages.push_back(convertMessage(m));
  z.ModelID = resolvedModel;
  z.MaxTokens = req.MaxTokens;
  z.Stream = req.Stream;
  z.Temperature = req.Temperature;
  z.TopP = req.TopP;
  z.StopSequences = take(req.StopSequences);
  if (!req.Tools.empty()) z.Tools = convertAnthropicTools(req.Tools);
  if (req.Thinking && req.Thinking->Type == "enabled") {
    z.ExtendedThinking =
        wire::ZeltoThinking{.Enabled = true, .BudgetTokens = req.Thinking->BudgetTokens};
  }
  return z;
}

}  // namespace

wire::ZeltoMessage convertAnthropicMessage(const wire::AnthropicMessage& msg) {
  return convertMessage(msg);
}

std::string extractAnthropicSystem(const wire::TextOrList<wire::TextPart>& system) {
  return systemText(system);
}

std::vector<wire::ZeltoTool> convertAnthropicTools(const std::vector<wire::AnthropicTool>& tools) {
  std::vector<wire::ZeltoTool> out;
  out.reserve(tools.size());
  for (const auto& t : tools) out.push_back({t.Name, t.Description, t.InputSchema});
  return out;
}

Result<wire::ZeltoRequest> AnthropicToZelto(const wire::AnthropicRequest& req,
                                            std::string_view resolvedModel) {
  return toZelto(req, resolvedModel);
}

Result<wire::ZeltoRequest> AnthropicToZelto(wire::AnthropicRequest&& req,
                                            std::string_view resolvedModel) {
  return toZelto(req, resolvedModel);
}

// The four reasons listed pass through unchanged. Any other non-empty reason becomes "end_turn",
// so clients see known values only, and an empty one stays unset because no stop has been given.
std::optional<std::string> mapAnthropicStopReason(std::string_view reason) {
  if (reason.empty()) return std::nullopt;
  if (reason == "end_turn" || reason == "tool_use" || reason == "max_tokens" ||
      reason == "stop_sequence") {
    return std::string(reason);
  }
  return std::string("end_turn");
}

namespace {
std::string messageID(std::string_view requestID) {
  std::string id;
  id.reserve(4 + requestID.size());
  id.append("msg_").append(requestID);
  return id;
}
}  // namespace

namespace {

template <class Response>
void toAnthropic(Response& kResp, std::string_view model, std::string_view requestID,
                 wire::AnthropicResponse& r) {
  auto& blocks = kResp.Output.Message.Content;
  r.Content.clear();
  r.Content.reserve(blocks.size());
  std::int64_t tools = 0;
  for (auto& b : blocks) {
    if (b.Type == "text") {
      r.Content.push_back({.Type = "text", .Text = take(b.Text)});
    } else if (b.Type == "thinking") {
      r.Content.push_back(
          {.Type = "thinking", .Thinking = take(b.Text), .Signature = take(b.Signature)});
    } else if (b.Type == "tool_use") {
      r.Content.push_back({.Type = "tool_use",
                           .ID = toolUseIDFor(b.ToolUseID, requestID, tools++),
                           .Name = take(b.ToolName),
                           .Input = b.ToolInput});
    }
  }
  r.ID.assign("msg_").append(requestID);
  r.Type = "message";
  r.Role = "assistant";
  r.Model = model;
  r.StopReason = mapAnthropicStopReason(kResp.StopReason);
  r.Usage = {kResp.Usage.InputTokens, kResp.Usage.OutputTokens};
}

}  // namespace

wire::AnthropicResponse ZeltoToAnthropic(const wire::ZeltoResponse& kResp, std::string_view model,
                                         std::string_view requestID) {
  wire::AnthropicResponse r;
  toAnthropic(kResp, model, requestID, r);
  return r;
}

wire::AnthropicResponse ZeltoToAnthropic(wire::ZeltoResponse&& kResp, std::string_view model,
                                         std::string_view requestID) {
  wire::AnthropicResponse r;
  toAnthropic(kResp, model, requestID, r);
  return r;
}

void ZeltoToAnthropic(wire::ZeltoResponse&& kResp, std::string_view model,
                      std::string_view requestID, wire::AnthropicResponse& answer) {
  toAnthropic(kResp, model, requestID, answer);
}

AnthropicStreamConverter::AnthropicStreamConverter(std::string model, std::string requestID)
    : model_(std::move(model)), requestID_(std::move(requestID)) {}

namespace {

// Built once on first use and shared by all streams, so a tool block's start does not allocate a
// new document each time.
const wire::Json& emptyInput() {
  static const wire::Json empty = wire::MakeJson(json::object());
  return empty;
}

// The records of this thread for the events every block has, refilled for every block of every
// stream on it, so that their strings keep their room from one event to the next.
struct KeptEvents {
  wire::AnthropicStreamEvent fragment{.Type = "content_block_delta",
                                      .Delta = wire::AnthropicDelta{}};
  wire::AnthropicStreamEvent stop{.Type = "content_block_stop"};
};

KeptEvents& kept() {
  thread_local KeptEvents events;
  return events;
}

// A content_block_delta of the block at `index` carrying one fragment of `kind`.
void fragment(EventSink<wire::AnthropicStreamEvent>& out, std::int64_t index, BlockKind kind,
              std::string_view text) {
  wire::AnthropicStreamEvent& e = kept().fragment;
  e.Index = index;
  wire::AnthropicDelta& d = *e.Delta;
  // The one fragment field of the kind is present, the others absent.
  d.Text.reset();
  d.Thinking.reset();
  d.PartialJSON.reset();
  switch (kind) {
    case BlockKind::kThinking:
      d.Type = "thinking_delta";
      d.Thinking = text;
      break;
    case BlockKind::kToolUse:
      d.Type = "input_json_delta";
      d.PartialJSON = text;
      break;
    case BlockKind::kText:
      d.Type = "text_delta";
      d.Text = text;
      break;
  }
  out(e);
}

}  // namespace

void AnthropicStreamConverter::Convert(const wire::ZeltoStreamEvent& event,
                                       EventSink<wire::AnthropicStreamEvent> out) {
  const std::string_view type = event.Type;
  if (type == "content_block_delta") {
    if (event.Delta.Type == "signature_delta") {
      // Sent with the block's stop, once whole.
      track_.signature.append(event.Delta.Signature.empty() ? event.Delta.Text
                                                            : event.Delta.Signature);
      return;
    }
    if (track_.kind == BlockKind::kToolUse) track_.inputStreamed = true;
    fragment(out, index_, track_.kind, event.Delta.Text);
  } else if (type == "content_block_start") {
    const wire::ZeltoContent& block = BlockOf(event);
    track_.Open(block);
    wire::AnthropicStreamEvent e{.Type = std::string(type), .Index = index_};
    auto& c = e.ContentBlock.emplace();
    switch (track_.kind) {
      case BlockKind::kThinking:
        c.Type = "thinking";
        c.Thinking.emplace();
        break;
      case BlockKind::kToolUse:
        c.Type = "tool_use";
        c.ID = toolUseIDFor(block.ToolUseID, requestID_, track_.toolBlocks++);
        c.Name = block.ToolName;
        c.Input = emptyInput();  // the input follows as JSON fragments
        break;
      case BlockKind::kText:
        c.Type = "text";
        c.Text.emplace();
        break;
    }
    out(e);
    started_ = true;
    // Text that came with the start would otherwise be lost: it follows as the first fragment.
    if (track_.kind != BlockKind::kToolUse && !block.Text.empty()) {
      fragment(out, index_, track_.kind, block.Text);
    }
  } else if (type == "content_block_stop") {
    if (track_.kind == BlockKind::kThinking && !track_.signature.empty()) {
      wire::AnthropicStreamEvent e{.Type = "content_block_delta", .Index = index_};
      e.Delta.emplace().Type = "signature_delta";
      e.Delta->Signature = std::move(track_.signature);
      out(e);
    } else if (track_.kind == BlockKind::kToolUse && !track_.inputStreamed && track_.toolInput) {
      // A tool that arrived with its whole input and no fragments: the input as one fragment.
      std::string input;
      wire::WriteJSON(*track_.toolInput, input);
      fragment(out, index_, BlockKind::kToolUse, input);
    }
    wire::AnthropicStreamEvent& stop = kept().stop;
    stop.Index = index_;
    out(stop);
    ++index_;
    track_.Open({});
  } else if (type == "message_start") {
    if (event.Usage) track_.inputTokens = event.Usage->InputTokens;
    wire::AnthropicStreamEvent e{.Type = std::string(type)};
    e.Message = wire::AnthropicResponse{
        .ID = messageID(requestID_),
        .Type = "message",
        .Role = "assistant",
        .Model = model_,
        .Usage = {track_.inputTokens, event.Usage ? event.Usage->OutputTokens : 0}};
    out(e);
  } else if (type == "message_delta") {
    wire::AnthropicStreamEvent e{.Type = std::string(type)};
    e.Delta.emplace().StopReason = mapAnthropicStopReason(event.StopReason);
    e.Usage = wire::AnthropicUsage{track_.InputTokensOf(event),
                                   event.Usage ? event.Usage->OutputTokens : 0};
    out(e);
  } else if (type == "message_stop") {
    if (stopped_) return;
    stopped_ = true;
    out({.Type = std::string(type)});
  }
}

void AnthropicStreamConverter::Finish(EventSink<wire::AnthropicStreamEvent> out) {
  if (!started_ || stopped_) return;
  stopped_ = true;
  out({.Type = "message_stop"});
}

}  // namespace zg::convert
