#include "convert/responses.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <utility>

#include "convert/lookup.h"
#include "wire/json.h"

namespace zg::convert {
namespace json = boost::json;
using wire::ResponsesItem;
using wire::ResponsesPart;
using wire::ResponsesStreamEvent;
using wire::ZeltoContent;

namespace {

constexpr std::string_view kNoStoredState =
    "This gateway stores no responses: previous_response_id and conversation are not supported; "
    "send the whole conversation in input";

// The thinking budget asked for by a reasoning effort; 0 for none. Capped at half the answer's
// token limit, and left off below the smallest budget the upstream takes.
std::int64_t thinkingBudget(const wire::Json& reasoning, std::int64_t maxTokens) {
  if (!reasoning || !reasoning->is_object()) return 0;
  std::string_view effort = stringAt(reasoning->get_object(), "effort");
  // A missing or unlisted effort leaves this at 0, which means no thinking.
  std::int64_t budget = 0;
  if (effort == "low") budget = 1024;
  if (effort == "medium") budget = 4096;
  if (effort == "high" || effort == "xhigh") budget = 16384;
  // With a limit of 4096, "medium" is cut from 4096 to 2048 and stays on. With a limit of 2000,
  // "low" is cut from 1024 to 1000, falls below the minimum, and gives 0.
  budget = std::min(budget, maxTokens / 2);
  return budget >= 1024 ? budget : 0;
}

// An empty result means the part is dropped. Text parts are accepted under the names for input and
// for output, since the client sends earlier answers back as input.
std::optional<ZeltoContent> convertInputPart(const json::value& part) {
  if (!part.is_object()) return std::nullopt;
  const json::object& p = part.get_object();
  std::string_view type = stringAt(p, "type");
  if (type == "input_text" || type == "output_text" || type == "text") {
    return ZeltoContent{.Type = "text", .Text = std::string(stringAt(p, "text"))};
  }
  if (type == "input_image") {
    // A URL or a data URL, carried as the chat conversion carries image URLs; an image given only
    // by a file id cannot reach the upstream.
    std::string_view url = stringAt(p, "image_url");
    // When the value is an object, the string lookup above gave an empty view, and the URL is
    // taken from inside it.
    if (const json::object* nested = objectAt(p, "image_url")) url = stringAt(*nested, "url");
    if (url.empty()) return std::nullopt;
    return ZeltoContent{.Type = "image", .ImageURL = std::string(url)};
  }
  return std::nullopt;
}

// Input items to upstream messages. Function calls join the assistant message before them, as a
// chat message carries its tool calls; consecutive function call outputs share one user message,
// so that the results of parallel calls answer them together.
class InputReader {
 public:
  // Keeps a reference, so the string must outlive the reader. Whatever it already holds, such as
  // the instructions, stays in front of the system texts found among the items.
  explicit InputReader(std::string& system) : system_(system) {}

  void Item(const json::value& el) {
    if (!el.is_object()) return;
    const json::object& o = el.get_object();
    std::string_view type = stringAt(o, "type");
    // An item with a role but no type is taken for a message.
    if (type.empty() && lookup(o, "role") != nullptr) type = "message";
    if (type == "message") {
      message(o);
    } else if (type == "function_call") {
      ZeltoContent c{.Type = "tool_use",
                     .ToolUseID = std::string(stringAt(o, "call_id")),
                     .ToolName = std::string(stringAt(o, "name"))};
      std::string_view arguments = stringAt(o, "arguments");
      if (!arguments.empty()) {
        // Arguments that are not JSON, or JSON null, leave the call without input.
        auto input = wire::ParseSharedJSON(arguments);
        if (input.ok() && !(*input)->is_null()) c.ToolInput = std::move(input).value();
      }
      // Two calls in a row end up as two blocks of one assistant message, and their two outputs as
      // two blocks of the user message after it.
      append("assistant", kCalls, std::move(c));
    } else if (type == "function_call_output") {
      append("user", kResults,
             ZeltoContent{.Type = "tool_result",
                          .Text = flattenToolResult(lookup(o, "output")),
                          .ToolUseID = std::string(stringAt(o, "call_id"))});
    }
    // Reasoning items and kinds the upstream cannot carry are left out.
  }

  // Hands the messages over and leaves the reader without them, so it is to be called once, after
  // the last item.
  std::vector<wire::ZeltoMessage> Take() { return std::move(messages_); }

  void UserText(std::string text) {
    messages_.push_back(
        {.Role = "user", .Content = std::vector<ZeltoContent>{{.Type = "text", .Text = text}}});
    last_ = kOther;
  }

 private:
  // What the last message can still gather: kCalls is an assistant message that takes function
  // calls, kResults a user message of tool results that takes more of them, and kOther takes
  // neither.
  enum Last { kOther, kCalls, kResults };

  void message(const json::object& o) {
    std::string_view role = stringAt(o, "role");
    const json::value* content = lookup(o, "content");
    // Returns without touching last_, so a system message between two function calls does not
    // split them into two messages.
    if (role == "system" || role == "developer") {
      if (!system_.empty()) system_.append("\n\n");
      system_.append(joinTexts(content));
      return;
    }
    // Messages of any other role are dropped, and they too leave last_ as it was.
    if (role != "user" && role != "assistant") return;
    std::vector<ZeltoContent> blocks;
    if (content != nullptr && content->is_string()) {
      blocks.push_back({.Type = "text", .Text = std::string(stringOf(*content))});
    } else if (content != nullptr && content->is_array()) {
      for (const json::value& part : content->get_array()) {
        if (auto block = convertInputPart(part)) blocks.push_back(std::move(*block));
      }
    }
    // An empty string is still one text block and so passes this test; only absent content or a
    // list without a usable part is dropped.
    if (blocks.empty()) return;  // nothing the upstream could carry
    messages_.push_back({.Role = std::string(role), .Content = std::move(blocks)});
    // An assistant message may gather the calls that follow it. A user message must not gather
    // results, which therefore start a message of their own.
    last_ = role == "assistant" ? kCalls : kOther;
  }

  // Adds a block to the last message when it is of the kind that gathers such blocks, else to a
  // new message of `role`.
  void append(const char* role, Last kind, ZeltoContent block) {
    if (last_ != kind || messages_.empty()) {
      messages_.push_back({.Role = role, .Content = std::vector<ZeltoContent>{}});
      last_ = kind;
    }
    // Relies on each message made by this class having its block list set, even when it starts
    // empty.
    messages_.back().Content->push_back(std::move(block));
  }

  std::string& system_;
  std::vector<wire::ZeltoMessage> messages_;
  Last last_ = kOther;
};

// What the answer says of a setting the client did not send, as the official API says it.
struct Defaults {
  wire::Json reasoning = wire::MakeJson(json::object{{"effort", nullptr}, {"summary", nullptr}});
  wire::Json text = wire::MakeJson(json::object{{"format", json::object{{"type", "text"}}}});
  wire::Json toolChoice = wire::MakeJson(json::value("auto"));
  wire::Json metadata = wire::MakeJson(json::object());
};

// Built on first use and then kept for the life of the process, so the JSON values are not made
// anew for each answer.
const Defaults& defaults() {
  static const Defaults d;
  return d;
}

// Prefix "msg_", request id "abc" and index 2 give "msg_abc_2". The index is the item's place in
// the output, which keeps ids within one answer distinct.
std::string itemID(const char* prefix, std::string_view requestID, std::size_t index) {
  std::string id = prefix;
  id.append(requestID).push_back('_');
  id.append(std::to_string(index));
  return id;
}

ResponsesPart outputText(std::string text) {
  // The annotations are set to an empty list rather than left absent, unlike those of a summary
  // part.
  return {.Type = "output_text", .Text = std::move(text), .Annotations = std::vector<wire::Json>{}};
}

ResponsesPart summaryText(std::string text) {
  return {.Type = "summary_text", .Text = std::move(text)};
}

wire::ResponsesUsage usageOf(std::int64_t input, std::int64_t output) {
  return {.InputTokens = input, .OutputTokens = output, .TotalTokens = TokenSum(input, output)};
}

// The Response object around `output`: everything it repeats of the request.
wire::ResponsesResponse responseShell(std::string_view model, std::string_view requestID,
                                      const ResponsesEcho& echo, std::int64_t created) {
  wire::ResponsesResponse r;
  // 5 is the length of "resp_".
  r.ID.reserve(5 + requestID.size());
  r.ID.append("resp_").append(requestID);
  r.Object = "response";
  r.CreatedAt = created;
  // A starting value: it stands in the opening events of a stream, and settle or Fail replaces it
  // in the final object.
  r.Status = "in_progress";
  r.Instructions = echo.Instructions;
  r.MaxOutputTokens = echo.MaxOutputTokens;
  r.Model = model;
  r.ParallelToolCalls = echo.ParallelToolCalls;
  const Defaults& d = defaults();
  r.Reasoning = echo.Reasoning ? echo.Reasoning : d.reasoning;
  r.Store = false;  // nothing is stored, whatever the request asked
  r.Temperature = echo.Temperature;
  r.Text = echo.Text ? echo.Text : d.text;
  r.ToolChoice = echo.ToolChoice ? echo.ToolChoice : d.toolChoice;
  r.Tools = echo.Tools;
  r.TopP = echo.TopP;
  r.Truncation = "disabled";
  r.Metadata = echo.Metadata ? echo.Metadata : d.metadata;
  if (!echo.PromptCacheKey.empty()) r.PromptCacheKey = echo.PromptCacheKey;
  return r;
}

// Sets the final status from the upstream's stop reason.
void settle(wire::ResponsesResponse& r, std::string_view stopReason) {
  // Only this reason makes the answer incomplete; each other one, the empty string included,
  // counts as completed.
  if (stopReason == "max_tokens") {
    r.Status = "incomplete";
    r.IncompleteDetails = wire::ResponsesIncompleteDetails{.Reason = "max_output_tokens"};
  } else {
    r.Status = "completed";
  }
}

std::string argumentsOf(const wire::Json& input) {
  if (!input) return "{}";  // clients parse the arguments as a JSON object
  std::string out;
  wire::WriteJSON(*input, out);
  return out;
}

// Only function tools reach the upstream; hosted, custom and MCP tools are the client's own.
bool passedOn(const wire::ResponsesTool& t) {
  // The same test picks the tools for the upstream request and for the echo, so the two lists hold
  // the same tools. If they differed, a call to a tool the upstream was given could vanish from
  // the answer.
  return t.Type == "function" && !t.Name.empty();
}

}  // namespace

// Compares names exactly; an echo without tools offers nothing, and then no tool use is shown.
bool ResponsesEcho::Offers(std::string_view name) const {
  return std::any_of(Tools.begin(), Tools.end(),
                     [&](const wire::ResponsesTool& t) { return t.Name == name; });
}

ResponsesEcho EchoOf(const wire::ResponsesRequest& req) {
  ResponsesEcho e;
  e.Instructions = req.Instructions;
  e.MaxOutputTokens = req.MaxOutputTokens;
  for (const auto& t : req.Tools) {
    if (passedOn(t)) e.Tools.push_back(t);
  }
  e.ToolChoice = req.ToolChoice;
  // Parallel calls count as allowed when the client did not say.
  e.ParallelToolCalls = req.ParallelToolCalls.value_or(true);
  e.Temperature = req.Temperature;
  e.TopP = req.TopP;
  e.Reasoning = req.Reasoning;
  e.Text = req.Text;
  e.Metadata = req.Metadata;
  e.PromptCacheKey = req.PromptCacheKey;
  return e;
}

std::string_view CheckResponsesRequest(const wire::ResponsesRequest& req) {
  if (!req.PreviousResponseID.empty() || req.Conversation) return kNoStoredState;
  if (!req.Input) return "input is required";
  // Anything else would reach the upstream as a request without a message.
  const json::value& input = *req.Input;
  const bool usable = (input.is_string() && !input.get_string().empty()) ||
                      (input.is_array() && !input.get_array().empty());
  if (!usable) return "input must be a non-empty string or a non-empty list of items";
  return {};
}

Result<wire::ZeltoRequest> ResponsesToZelto(const wire::ResponsesRequest& req,
                                            std::string_view resolvedModel) {
  wire::ZeltoRequest z;
  // Has to happen before the reader runs, which appends to this same string; assigning later would
  // wipe out the system texts from the input. Instructions that are not a string read as empty.
  if (req.Instructions) z.System = stringOf(*req.Instructions);
  InputReader reader(z.System);
  // A plain string becomes one user message; a list is read item by item; input of another kind
  // gives no messages.
  if (req.Input && req.Input->is_string()) {
    reader.UserText(std::string(stringOf(*req.Input)));
  } else if (req.Input && req.Input->is_array()) {
    for (const json::value& el : req.Input->get_array()) reader.Item(el);
  }
  z.Messages = reader.Take();
  z.ModelID = resolvedModel;
  // A present limit is taken as sent, 0 included (which then leaves "maxTokens" out).
  z.MaxTokens = req.MaxOutputTokens.value_or(4096);
  z.Stream = req.Stream;
  z.Temperature = req.Temperature;
  z.TopP = req.TopP;
  for (const auto& t : req.Tools) {
    if (passedOn(t)) z.Tools.push_back({t.Name, t.Description, t.Parameters});
  }
  // Needs the token limit set above. With the default of 4096, "high" gives 2048; a limit of 0
  // gives no thinking at all.
  if (std::int64_t budget = thinkingBudget(req.Reasoning, z.MaxTokens); budget > 0) {
    z.ExtendedThinking = wire::ZeltoThinking{.Enabled = true, .BudgetTokens = budget};
  }
  return z;
}

wire::ResponsesResponse ZeltoToResponses(const wire::ZeltoResponse& kResp, std::string_view model,
                                         std::string_view requestID, const ResponsesEcho& echo,
                                         std::int64_t created) {
  auto r = responseShell(model, requestID, echo, created);
  std::int64_t toolUses = 0;
  for (const auto& b : kResp.Output.Message.Content) {
    // Taken from the items written so far, not from the block's position, so blocks that are left
    // out leave no gap in the numbering.
    std::size_t index = r.Output.size();
    if (b.Type == "thinking") {
      r.Output.push_back({.ID = itemID("rs_", requestID, index),
                          .Type = "reasoning",
                          .Summary = std::vector<ResponsesPart>{summaryText(b.Text)}});
    } else if (b.Type == "tool_use") {
      // Counted before the check below, so a tool use that is left out still uses up a number. If
      // the first of two is not offered, the second gets k = 1 but index 0. The stream converter
      // counts in the same way, so a call gets the same k on both paths.
      std::int64_t k = toolUses++;
      if (!echo.Offers(b.ToolName)) continue;
      r.Output.push_back({.ID = itemID("fc_", requestID, index),
                          .Type = "function_call",
                          .Status = "completed",
                          .Arguments = argumentsOf(b.ToolInput),
                          .CallID = toolUseIDFor(b.ToolUseID, requestID, k),
                          .Name = b.ToolName});
    } else if (b.Type == "text") {
      r.Output.push_back({.ID = itemID("msg_", requestID, index),
                          .Type = "message",
                          .Status = "completed",
                          .Content = std::vector<ResponsesPart>{outputText(b.Text)},
                          .Role = "assistant"});
    }
  }
  settle(r, kResp.StopReason);
  r.Usage = usageOf(kResp.Usage.InputTokens, kResp.Usage.OutputTokens);
  return r;
}

// The creation time is fixed for the whole stream, so each Response object in it carries the same
// one.
ResponsesStreamConverter::ResponsesStreamConverter(std::string model, std::string requestID,
                                                   const ResponsesEcho& echo, std::int64_t created)
    : model_(std::move(model)), requestID_(std::move(requestID)), echo_(echo), created_(created) {}

ResponsesStreamEvent ResponsesStreamConverter::event(const char* type) {
  // The number is given when the event is made, not when it is appended. Events must therefore be
  // made in the order in which they go out, and none may be made and then thrown away.
  return {.Type = type, .SequenceNumber = sequence_++};
}

ResponsesStreamEvent ResponsesStreamConverter::itemEvent(const char* type) {
  auto e = event(type);
  // The open item is not in the output list yet, so the list's size is its index. This holds only
  // until closeBlock moves the item there.
  e.OutputIndex = static_cast<std::int64_t>(output_.size());
  e.ItemID = item_.ID;
  return e;
}

void ResponsesStreamConverter::begin(EventSink<ResponsesStreamEvent> out) {
  if (begun_) return;
  begun_ = true;
  auto shell = responseShell(model_, requestID_, echo_, created_);
  auto created = event("response.created");
  created.Response = shell;
  out(created);
  auto progress = event("response.in_progress");
  progress.Response = std::move(shell);
  out(progress);
}

namespace {

// The events of one kind of item, and where its text goes: the text of a message's one output_text
// part, the text of a reasoning item's one summary part, or a function call's arguments.
struct ItemEvents {
  const char* partAdded;  // nullptr: the item has no parts
  const char* delta;
  const char* textDone;
  const char* partDone;
  bool summary;   // the part is a summary part (summary_index), else a content part
  bool logprobs;  // its text events carry "logprobs": []
};

// The tables are static, so the returned reference stays valid after the call.
const ItemEvents& itemEventsOf(BlockKind kind) {
  static const ItemEvents text{"response.content_part.added",
                               "response.output_text.delta",
                               "response.output_text.done",
                               "response.content_part.done",
                               false,
                               true};
  static const ItemEvents thinking{"response.reasoning_summary_part.added",
                                   "response.reasoning_summary_text.delta",
                                   "response.reasoning_summary_text.done",
                                   "response.reasoning_summary_part.done",
                                   true,
                                   false};
  static const ItemEvents call{nullptr,
                               "response.function_call_arguments.delta",
                               "response.function_call_arguments.done",
                               nullptr,
                               false,
                               false};
  switch (kind) {
    case BlockKind::kText:
      return text;
    case BlockKind::kThinking:
      return thinking;
    case BlockKind::kToolUse:
      break;
  }
  return call;
}

}  // namespace

// The index is 0 because an item here has one part at most. Only the index that fits the kind of
// part is set.
ResponsesStreamEvent ResponsesStreamConverter::partEvent(const char* type, bool summary) {
  auto e = itemEvent(type);
  (summary ? e.SummaryIndex : e.ContentIndex) = 0;
  return e;
}

ResponsesPart ResponsesStreamConverter::part(bool summary, std::string text) {
  return summary ? summaryText(std::move(text)) : outputText(std::move(text));
}

void ResponsesStreamConverter::openBlock(const ZeltoContent& block,
                                         EventSink<ResponsesStreamEvent> out) {
  track_.Open(block);
  std::int64_t toolUse = track_.kind == BlockKind::kToolUse ? track_.toolBlocks++ : 0;
  std::size_t index = output_.size();
  text_.clear();
  switch (track_.kind) {
    case BlockKind::kText:
      item_ = {.ID = itemID("msg_", requestID_, index),
               .Type = "message",
               .Status = "in_progress",
               .Content = std::vector<ResponsesPart>{},
               .Role = "assistant"};
      break;
    case BlockKind::kThinking:
      item_ = {.ID = itemID("rs_", requestID_, index),
               .Type = "reasoning",
               .Summary = std::vector<ResponsesPart>{}};
      break;
    case BlockKind::kToolUse:
      if (!echo_.Offers(block.ToolName)) return;  // its events are left out with it
      item_ = {.ID = itemID("fc_", requestID_, index),
               .Type = "function_call",
               .Status = "in_progress",
               .Arguments = std::string(),
               .CallID = toolUseIDFor(block.ToolUseID, requestID_, toolUse),
               .Name = block.ToolName};
      break;
  }
  itemOpen_ = true;
  auto added = event("response.output_item.added");
  added.OutputIndex = static_cast<std::int64_t>(index);
  added.Item = item_;
  out(added);
  const ItemEvents& kind = itemEventsOf(track_.kind);
  if (kind.partAdded == nullptr) return;
  auto e = partEvent(kind.partAdded, kind.summary);
  e.Part = part(kind.summary, {});
  out(e);
  if (!block.Text.empty()) delta(block.Text, out);
}

void ResponsesStreamConverter::delta(std::string_view text, EventSink<ResponsesStreamEvent> out) {
  if (!itemOpen_) return;
  text_.append(text);
  const ItemEvents& kind = itemEventsOf(track_.kind);
  // The delta record of this thread, refilled for every delta of every stream on it, so that its
  // strings keep their room from one delta to the next.
  thread_local ResponsesStreamEvent e;
  e.Type = kind.delta;
  e.SequenceNumber = sequence_++;
  e.OutputIndex = static_cast<std::int64_t>(output_.size());
  e.ItemID = item_.ID;
  e.ContentIndex.reset();
  e.SummaryIndex.reset();
  if (kind.partAdded != nullptr) (kind.summary ? e.SummaryIndex : e.ContentIndex) = 0;
  e.Delta = text;
  if (kind.logprobs) {
    e.Logprobs.emplace();
  } else {
    e.Logprobs.reset();
  }
  out(e);
}

void ResponsesStreamConverter::closeBlock(EventSink<ResponsesStreamEvent> out) {
  if (!itemOpen_) return;
  const ItemEvents& kind = itemEventsOf(track_.kind);
  if (kind.partAdded != nullptr) {
    auto done = partEvent(kind.textDone, kind.summary);
    done.Text = text_;
    if (kind.logprobs) done.Logprobs.emplace();
    out(done);
    auto partDone = partEvent(kind.partDone, kind.summary);
    partDone.Part = part(kind.summary, text_);
    out(partDone);
    auto& parts = kind.summary ? item_.Summary : item_.Content;
    parts->push_back(part(kind.summary, std::move(text_)));
    if (!kind.summary) item_.Status = "completed";
  } else {
    if (text_.empty()) {
      // A tool that came with its whole input, or none: the input as one fragment, so that what a
      // client gathers from the deltas equals the done arguments.
      delta(argumentsOf(track_.toolInput), out);
    }
    auto done = itemEvent(kind.textDone);
    done.Arguments = text_;
    done.Name = item_.Name;
    out(done);
    item_.Arguments = std::move(text_);
    item_.Status = "completed";
  }
  auto done = event("response.output_item.done");
  done.OutputIndex = static_cast<std::int64_t>(output_.size());
  done.Item = item_;
  out(done);
  output_.push_back(std::move(item_));
  item_ = {};
  text_.clear();
  itemOpen_ = false;
}

void ResponsesStreamConverter::complete(EventSink<ResponsesStreamEvent> out) {
  if (ended_) return;
  begin(out);
  closeBlock(out);
  ended_ = true;
  auto r = responseShell(model_, requestID_, echo_, created_);
  r.Output = output_;
  settle(r, stopReason_);
  r.Usage = usageOf(inputTokens_, outputTokens_);
  auto e = event(r.Status == "incomplete" ? "response.incomplete" : "response.completed");
  e.Response = std::move(r);
  out(e);
}

void ResponsesStreamConverter::Convert(const wire::ZeltoStreamEvent& e,
                                       EventSink<ResponsesStreamEvent> out) {
  if (ended_) return;
  begin(out);
  const std::string_view type = e.Type;
  if (type == "content_block_delta") {
    if (e.Delta.Type != "signature_delta") delta(e.Delta.Text, out);
  } else if (type == "content_block_start") {
    closeBlock(out);
    openBlock(BlockOf(e), out);
  } else if (type == "content_block_stop") {
    closeBlock(out);
  } else if (type == "message_start") {
    if (e.Usage) inputTokens_ = track_.inputTokens = e.Usage->InputTokens;
  } else if (type == "message_delta") {
    if (!e.StopReason.empty()) stopReason_ = e.StopReason;
    if (e.Usage) {
      inputTokens_ = track_.InputTokensOf(e);
      outputTokens_ = e.Usage->OutputTokens;
    }
  } else if (type == "message_stop") {
    complete(out);
  }
}

void ResponsesStreamConverter::Finish(EventSink<ResponsesStreamEvent> out) {
  complete(out);
}

void ResponsesStreamConverter::Fail(std::string_view message, EventSink<ResponsesStreamEvent> out) {
  if (ended_) return;
  begin(out);
  ended_ = true;
  // The item cut off half-way is not reported as an item.
  auto r = responseShell(model_, requestID_, echo_, created_);
  r.Status = "failed";
  r.Error = wire::ResponsesError{.Code = "server_error", .Message = std::string(message)};
  r.Output = output_;
  r.Usage = usageOf(inputTokens_, outputTokens_);
  auto e = event("response.failed");
  e.Response = std::move(r);
  out(e);
}

}  // namespace zg::convert
