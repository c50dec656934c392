// The field tables of the records of records.h: one table per record (JSON key, member, write rule)
// drives the reading (codec.cpp from a parsed tree, sax.cpp straight from the text) and the
// writing. Internal to the wire library.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "wire/records.h"

namespace zg::wire::detail {

// ---- Field tables ----

// kIfPresent writes an optional whenever it holds a value, an empty list included.
enum class Written { kAlways, kOmitEmpty, kIfPresent };
constexpr Written kAlways = Written::kAlways;
constexpr Written kOmitEmpty = Written::kOmitEmpty;
constexpr Written kIfPresent = Written::kIfPresent;

// A field: its JSON key, its member and its write rule. The key is kept with the quotation marks
// and colon it is written with, so that writing a key is one append. Keys are plain ASCII names.
template <std::size_t N, class R, class T>
struct Field {
  char written[N + 2];  // '"', the N - 1 characters of the key, '"', ':'
  T R::*member;
  Written rule;

  constexpr std::string_view key() const { return {written + 1, N - 1}; }
  constexpr std::string_view prefix() const { return {written, N + 2}; }
};

template <std::size_t N, class R, class T>
constexpr Field<N, R, T> field(const char (&key)[N], T R::*member, Written rule) {
  Field<N, R, T> f{{}, member, rule};
  f.written[0] = '"';
  for (std::size_t i = 0; i + 1 < N; ++i) f.written[i + 1] = key[i];
  f.written[N] = '"';
  f.written[N + 1] = ':';
  return f;
}

// Table<R>::fields lists the fields of R in the order they are written. Records that are only read
// carry write rules too, so that tests and fakes can produce them, and so that two reads can be
// compared by what they write. A table with `lenient` true is read leniently (records.h).
template <class R>
struct Table;

template <>
struct Table<TextPart> {
  using R = TextPart;
  static constexpr bool lenient = true;
  static constexpr auto fields = std::make_tuple(field("text", &R::Text, kOmitEmpty));
};

template <>
struct Table<AnthropicImageSource> {
  using R = AnthropicImageSource;
  static constexpr bool lenient = true;
  static constexpr auto fields = std::make_tuple(
      field("type", &R::Type, kOmitEmpty), field("data", &R::Data, kOmitEmpty),
      field("media_type", &R::MediaType, kOmitEmpty), field("url", &R::URL, kOmitEmpty));
};

template <>
struct Table<AnthropicBlock> {
  using R = AnthropicBlock;
  static constexpr bool lenient = true;
  static constexpr auto fields = std::make_tuple(
      field("type", &R::Type, kOmitEmpty), field("text", &R::Text, kOmitEmpty),
      field("source", &R::Source, kOmitEmpty), field("id", &R::ID, kOmitEmpty),
      field("name", &R::Name, kOmitEmpty), field("input", &R::Input, kOmitEmpty),
      field("tool_use_id", &R::ToolUseID, kOmitEmpty), field("content", &R::Content, kOmitEmpty));
};

template <>
struct Table<AnthropicMessage> {
  using R = AnthropicMessage;
  static constexpr bool lenient = true;
  static constexpr auto fields = std::make_tuple(field("role", &R::Role, kOmitEmpty),
                                                 field("content", &R::Content, kOmitEmpty));
};

template <>
struct Table<OpenAIImageURL> {
  using R = OpenAIImageURL;
  static constexpr bool lenient = true;
  static constexpr auto fields = std::make_tuple(field("url", &R::URL, kOmitEmpty));
};

template <>
struct Table<OpenAIContentPart> {
  using R = OpenAIContentPart;
  static constexpr bool lenient = true;
  static constexpr auto fields =
      std::make_tuple(field("type", &R::Type, kOmitEmpty), field("text", &R::Text, kOmitEmpty),
                      field("image_url", &R::ImageURL, kOmitEmpty));
};

template <>
struct Table<OpenAIMessageFunction> {
  using R = OpenAIMessageFunction;
  static constexpr bool lenient = true;
  static constexpr auto fields = std::make_tuple(field("name", &R::Name, kOmitEmpty),
                                                 field("arguments", &R::Arguments, kOmitEmpty));
};

template <>
struct Table<OpenAIMessageToolCall> {
  using R = OpenAIMessageToolCall;
  static constexpr bool lenient = true;
  static constexpr auto fields =
      std::make_tuple(field("id", &R::ID, kOmitEmpty), field("function", &R::Function, kOmitEmpty));
};

template <>
struct Table<OpenAIChatMessage> {
  using R = OpenAIChatMessage;
  static constexpr bool lenient = true;
  static constexpr auto fields = std::make_tuple(field("role", &R::Role, kOmitEmpty),
                                                 field("content", &R::Content, kOmitEmpty),
                                                 field("tool_call_id", &R::ToolCallID, kOmitEmpty),
                                                 field("tool_calls", &R::ToolCalls, kOmitEmpty));
};

template <>
struct Table<ZeltoContent> {
  using R = ZeltoContent;
  static constexpr auto fields = std::make_tuple(
      field("type", &R::Type, kAlways), field("text", &R::Text, kOmitEmpty),
      field("image_url", &R::ImageURL, kOmitEmpty), field("image_base64", &R::ImageB64, kOmitEmpty),
      field("mime_type", &R::MimeType, kOmitEmpty), field("tool_use_id", &R::ToolUseID, kOmitEmpty),
      field("name", &R::ToolName, kOmitEmpty), field("input", &R::ToolInput, kOmitEmpty),
      field("signature", &R::Signature, kOmitEmpty));
};

template <>
struct Table<ZeltoMessage> {
  using R = ZeltoMessage;
  static constexpr auto fields =
      std::make_tuple(field("role", &R::Role, kAlways), field("content", &R::Content, kAlways));
};

template <>
struct Table<ZeltoTool> {
  using R = ZeltoTool;
  static constexpr auto fields = std::make_tuple(field("name", &R::Name, kAlways),
                                                 field("description", &R::Description, kAlways),
                                                 field("inputSchema", &R::InputSchema, kAlways));
};

template <>
struct Table<ZeltoThinking> {
  using R = ZeltoThinking;
  static constexpr auto fields = std::make_tuple(
      field("enabled", &R::Enabled, kAlways), field("budgetTokens", &R::BudgetTokens, kOmitEmpty));
};

template <>
struct Table<ZeltoRequest> {
  using R = ZeltoRequest;
  static constexpr auto fields = std::make_tuple(
      field("messages", &R::Messages, kAlways), field("modelId", &R::ModelID, kAlways),
      field("system", &R::System, kOmitEmpty), field("maxTokens", &R::MaxTokens, kOmitEmpty),
      field("temperature", &R::Temperature, kOmitEmpty), field("topP", &R::TopP, kOmitEmpty),
      field("stopSequences", &R::StopSequences, kOmitEmpty), field("stream", &R::Stream, kAlways),
      field("tools", &R::Tools, kOmitEmpty),
      field("extendedThinking", &R::ExtendedThinking, kOmitEmpty));
};

template <>
struct Table<ZeltoUsage> {
  using R = ZeltoUsage;
  static constexpr auto fields = std::make_tuple(field("inputTokens", &R::InputTokens, kAlways),
                                                 field("outputTokens", &R::OutputTokens, kAlways));
};

template <>
struct Table<ZeltoOutputMessage> {
  using R = ZeltoOutputMessage;
  static constexpr auto fields =
      std::make_tuple(field("role", &R::Role, kAlways), field("content", &R::Content, kAlways));
};

template <>
struct Table<ZeltoOutput> {
  using R = ZeltoOutput;
  static constexpr auto fields = std::make_tuple(field("message", &R::Message, kAlways));
};

template <>
struct Table<ZeltoResponse> {
  using R = ZeltoResponse;
  static constexpr auto fields = std::make_tuple(field("output", &R::Output, kAlways),
                                                 field("stopReason", &R::StopReason, kAlways),
                                                 field("usage", &R::Usage, kAlways));
};

template <>
struct Table<ZeltoStreamDelta> {
  using R = ZeltoStreamDelta;
  static constexpr auto fields =
      std::make_tuple(field("type", &R::Type, kOmitEmpty), field("text", &R::Text, kOmitEmpty),
                      field("signature", &R::Signature, kOmitEmpty));
};

template <>
struct Table<ZeltoStreamEvent> {
  using R = ZeltoStreamEvent;
  static constexpr auto fields = std::make_tuple(
      field("type", &R::Type, kAlways), field("delta", &R::Delta, kAlways),
      field("contentBlock", &R::ContentBlock, kOmitEmpty),
      field("stopReason", &R::StopReason, kOmitEmpty), field("usage", &R::Usage, kOmitEmpty));
};

template <>
struct Table<AnthropicTool> {
  using R = AnthropicTool;
  static constexpr auto fields = std::make_tuple(
      field("name", &R::Name, kAlways), field("description", &R::Description, kOmitEmpty),
      field("input_schema", &R::InputSchema, kOmitEmpty));
};

template <>
struct Table<AnthropicMetadata> {
  using R = AnthropicMetadata;
  static constexpr auto fields = std::make_tuple(field("user_id", &R::UserID, kOmitEmpty));
};

template <>
struct Table<AnthropicThinking> {
  using R = AnthropicThinking;
  static constexpr auto fields = std::make_tuple(
      field("type", &R::Type, kAlways), field("budget_tokens", &R::BudgetTokens, kOmitEmpty));
};

template <>
struct Table<AnthropicRequest> {
  using R = AnthropicRequest;
  static constexpr auto fields = std::make_tuple(
      field("model", &R::Model, kAlways), field("messages", &R::Messages, kAlways),
      field("system", &R::System, kOmitEmpty), field("max_tokens", &R::MaxTokens, kAlways),
      field("stream", &R::Stream, kOmitEmpty), field("temperature", &R::Temperature, kOmitEmpty),
      field("top_p", &R::TopP, kOmitEmpty), field("top_k", &R::TopK, kOmitEmpty),
      field("stop_sequences", &R::StopSequences, kOmitEmpty), field("tools", &R::Tools, kOmitEmpty),
      field("metadata", &R::Metadata, kOmitEmpty), field("thinking", &R::Thinking, kOmitEmpty));
};

template <>
struct Table<AnthropicContent> {
  using R = AnthropicContent;
  static constexpr auto fields = std::make_tuple(
      field("type", &R::Type, kAlways), field("text", &R::Text, kOmitEmpty),
      field("id", &R::ID, kOmitEmpty), field("name", &R::Name, kOmitEmpty),
      field("input", &R::Input, kOmitEmpty), field("thinking", &R::Thinking, kOmitEmpty),
      field("signature", &R::Signature, kOmitEmpty));
};

template <>
struct Table<AnthropicUsage> {
  using R = AnthropicUsage;
  static constexpr auto fields = std::make_tuple(field("input_tokens", &R::InputTokens, kAlways),
                                                 field("output_tokens", &R::OutputTokens, kAlways));
};

template <>
struct Table<AnthropicResponse> {
  using R = AnthropicResponse;
  static constexpr auto fields = std::make_tuple(
      field("id", &R::ID, kAlways), field("type", &R::Type, kAlways),
      field("role", &R::Role, kAlways), field("content", &R::Content, kAlways),
      field("model", &R::Model, kAlways), field("stop_reason", &R::StopReason, kAlways),
      field("usage", &R::Usage, kAlways));
};

template <>
struct Table<AnthropicDelta> {
  using R = AnthropicDelta;
  static constexpr auto fields =
      std::make_tuple(field("type", &R::Type, kOmitEmpty), field("text", &R::Text, kOmitEmpty),
                      field("thinking", &R::Thinking, kOmitEmpty),
                      field("partial_json", &R::PartialJSON, kOmitEmpty),
                      field("signature", &R::Signature, kOmitEmpty),
                      field("stop_reason", &R::StopReason, kOmitEmpty));
};

template <>
struct Table<AnthropicStreamEvent> {
  using R = AnthropicStreamEvent;
  static constexpr auto fields = std::make_tuple(
      field("type", &R::Type, kAlways), field("message", &R::Message, kOmitEmpty),
      field("index", &R::Index, kOmitEmpty), field("content_block", &R::ContentBlock, kOmitEmpty),
      field("delta", &R::Delta, kOmitEmpty), field("usage", &R::Usage, kOmitEmpty));
};

template <>
struct Table<OpenAIFunction> {
  using R = OpenAIFunction;
  static constexpr auto fields = std::make_tuple(field("name", &R::Name, kAlways),
                                                 field("description", &R::Description, kOmitEmpty),
                                                 field("parameters", &R::Parameters, kOmitEmpty));
};

template <>
struct Table<OpenAITool> {
  using R = OpenAITool;
  static constexpr auto fields =
      std::make_tuple(field("type", &R::Type, kAlways), field("function", &R::Function, kAlways));
};

template <>
struct Table<StreamOptions> {
  using R = StreamOptions;
  static constexpr auto fields =
      std::make_tuple(field("include_usage", &R::IncludeUsage, kOmitEmpty));
};

template <>
struct Table<OpenAIChatRequest> {
  using R = OpenAIChatRequest;
  static constexpr auto fields = std::make_tuple(
      field("model", &R::Model, kAlways), field("messages", &R::Messages, kAlways),
      field("stream", &R::Stream, kOmitEmpty), field("max_tokens", &R::MaxTokens, kOmitEmpty),
      field("max_completion_tokens", &R::MaxCompletionTokens, kOmitEmpty),
      field("temperature", &R::Temperature, kOmitEmpty), field("top_p", &R::TopP, kOmitEmpty),
      field("stop", &R::Stop, kOmitEmpty), field("tools", &R::Tools, kOmitEmpty),
      field("stream_options", &R::StreamOptions, kOmitEmpty),
      field("prompt_cache_key", &R::PromptCacheKey, kOmitEmpty));
};

template <>
struct Table<OpenAIToolCallFunction> {
  using R = OpenAIToolCallFunction;
  static constexpr auto fields = std::make_tuple(field("name", &R::Name, kOmitEmpty),
                                                 field("arguments", &R::Arguments, kAlways));
};

template <>
struct Table<OpenAIToolCall> {
  using R = OpenAIToolCall;
  static constexpr auto fields = std::make_tuple(
      field("index", &R::Index, kOmitEmpty), field("id", &R::ID, kOmitEmpty),
      field("type", &R::Type, kOmitEmpty), field("function", &R::Function, kAlways));
};

template <>
struct Table<OpenAIMessage> {
  using R = OpenAIMessage;
  static constexpr auto fields =
      std::make_tuple(field("role", &R::Role, kOmitEmpty), field("content", &R::Content, kAlways),
                      field("tool_calls", &R::ToolCalls, kOmitEmpty));
};

template <>
struct Table<OpenAIChoice> {
  using R = OpenAIChoice;
  static constexpr auto fields = std::make_tuple(
      field("index", &R::Index, kAlways), field("message", &R::Message, kOmitEmpty),
      field("delta", &R::Delta, kOmitEmpty), field("finish_reason", &R::FinishReason, kAlways));
};

template <>
struct Table<OpenAIUsage> {
  using R = OpenAIUsage;
  static constexpr auto fields =
      std::make_tuple(field("prompt_tokens", &R::PromptTokens, kAlways),
                      field("completion_tokens", &R::CompletionTokens, kAlways),
                      field("total_tokens", &R::TotalTokens, kAlways));
};

template <>
struct Table<OpenAIChatResponse> {
  using R = OpenAIChatResponse;
  static constexpr auto fields = std::make_tuple(
      field("id", &R::ID, kAlways), field("object", &R::Object, kAlways),
      field("created", &R::Created, kAlways), field("model", &R::Model, kAlways),
      field("choices", &R::Choices, kAlways), field("usage", &R::Usage, kOmitEmpty));
};

template <>
struct Table<ResponsesTool> {
  using R = ResponsesTool;
  static constexpr auto fields = std::make_tuple(
      field("type", &R::Type, kAlways), field("name", &R::Name, kOmitEmpty),
      field("description", &R::Description, kOmitEmpty),
      field("parameters", &R::Parameters, kOmitEmpty), field("strict", &R::Strict, kAlways));
};

template <>
struct Table<ResponsesRequest> {
  using R = ResponsesRequest;
  static constexpr auto fields = std::make_tuple(
      field("model", &R::Model, kAlways), field("input", &R::Input, kAlways),
      field("instructions", &R::Instructions, kOmitEmpty), field("tools", &R::Tools, kOmitEmpty),
      field("tool_choice", &R::ToolChoice, kOmitEmpty),
      field("parallel_tool_calls", &R::ParallelToolCalls, kOmitEmpty),
      field("max_output_tokens", &R::MaxOutputTokens, kOmitEmpty),
      field("temperature", &R::Temperature, kOmitEmpty), field("top_p", &R::TopP, kOmitEmpty),
      field("stream", &R::Stream, kOmitEmpty), field("metadata", &R::Metadata, kOmitEmpty),
      field("store", &R::Store, kOmitEmpty), field("reasoning", &R::Reasoning, kOmitEmpty),
      field("include", &R::Include, kOmitEmpty), field("text", &R::Text, kOmitEmpty),
      field("previous_response_id", &R::PreviousResponseID, kOmitEmpty),
      field("conversation", &R::Conversation, kOmitEmpty),
      field("prompt_cache_key", &R::PromptCacheKey, kOmitEmpty));
};

template <>
struct Table<ResponsesPart> {
  using R = ResponsesPart;
  static constexpr auto fields =
      std::make_tuple(field("type", &R::Type, kAlways), field("text", &R::Text, kAlways),
                      field("annotations", &R::Annotations, kIfPresent));
};

template <>
struct Table<ResponsesItem> {
  using R = ResponsesItem;
  static constexpr auto fields = std::make_tuple(
      field("id", &R::ID, kAlways), field("type", &R::Type, kAlways),
      field("status", &R::Status, kOmitEmpty), field("content", &R::Content, kIfPresent),
      field("role", &R::Role, kOmitEmpty), field("arguments", &R::Arguments, kOmitEmpty),
      field("call_id", &R::CallID, kOmitEmpty), field("name", &R::Name, kOmitEmpty),
      field("summary", &R::Summary, kIfPresent));
};

template <>
struct Table<ResponsesInputDetails> {
  using R = ResponsesInputDetails;
  static constexpr auto fields = std::make_tuple(field("cached_tokens", &R::CachedTokens, kAlways));
};

template <>
struct Table<ResponsesOutputDetails> {
  using R = ResponsesOutputDetails;
  static constexpr auto fields =
      std::make_tuple(field("reasoning_tokens", &R::ReasoningTokens, kAlways));
};

template <>
struct Table<ResponsesUsage> {
  using R = ResponsesUsage;
  static constexpr auto fields =
      std::make_tuple(field("input_tokens", &R::InputTokens, kAlways),
                      field("input_tokens_details", &R::InputTokensDetails, kAlways),
                      field("output_tokens", &R::OutputTokens, kAlways),
                      field("output_tokens_details", &R::OutputTokensDetails, kAlways),
                      field("total_tokens", &R::TotalTokens, kAlways));
};

template <>
struct Table<ResponsesError> {
  using R = ResponsesError;
  static constexpr auto fields =
      std::make_tuple(field("code", &R::Code, kAlways), field("message", &R::Message, kAlways));
};

template <>
struct Table<ResponsesIncompleteDetails> {
  using R = ResponsesIncompleteDetails;
  static constexpr auto fields = std::make_tuple(field("reason", &R::Reason, kAlways));
};

template <>
struct Table<ResponsesResponse> {
  using R = ResponsesResponse;
  static constexpr auto fields = std::make_tuple(
      field("id", &R::ID, kAlways), field("object", &R::Object, kAlways),
      field("created_at", &R::CreatedAt, kAlways), field("status", &R::Status, kAlways),
      field("error", &R::Error, kAlways),
      field("incomplete_details", &R::IncompleteDetails, kAlways),
      field("instructions", &R::Instructions, kAlways),
      field("max_output_tokens", &R::MaxOutputTokens, kAlways), field("model", &R::Model, kAlways),
      field("output", &R::Output, kAlways),
      field("parallel_tool_calls", &R::ParallelToolCalls, kAlways),
      field("previous_response_id", &R::PreviousResponseID, kAlways),
      field("reasoning", &R::Reasoning, kAlways), field("store", &R::Store, kAlways),
      field("temperature", &R::Temperature, kAlways), field("text", &R::Text, kAlways),
      field("tool_choice", &R::ToolChoice, kAlways), field("tools", &R::Tools, kAlways),
      field("top_p", &R::TopP, kAlways), field("truncation", &R::Truncation, kAlways),
      field("usage", &R::Usage, kAlways), field("metadata", &R::Metadata, kAlways),
      field("prompt_cache_key", &R::PromptCacheKey, kIfPresent));
};

template <>
struct Table<ResponsesStreamEvent> {
  using R = ResponsesStreamEvent;
  static constexpr auto fields = std::make_tuple(
      field("type", &R::Type, kAlways), field("sequence_number", &R::SequenceNumber, kAlways),
      field("response", &R::Response, kOmitEmpty),
      field("output_index", &R::OutputIndex, kOmitEmpty), field("item_id", &R::ItemID, kOmitEmpty),
      field("content_index", &R::ContentIndex, kOmitEmpty),
      field("summary_index", &R::SummaryIndex, kOmitEmpty), field("item", &R::Item, kOmitEmpty),
      field("part", &R::Part, kOmitEmpty), field("delta", &R::Delta, kOmitEmpty),
      field("text", &R::Text, kOmitEmpty), field("arguments", &R::Arguments, kOmitEmpty),
      field("name", &R::Name, kOmitEmpty), field("logprobs", &R::Logprobs, kIfPresent));
};

// ---- Kinds of member types ----

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsTextOrList : std::false_type {};
template <class T>
struct IsTextOrList<TextOrList<T>> : std::true_type {};

template <class T>
concept Record = requires {
  Table<T>::fields;
};

template <Record R>
constexpr bool IsLenient() {
  if constexpr (requires { Table<R>::lenient; }) {
    return Table<R>::lenient;
  } else {
    return false;
  }
}

template <Record R>
constexpr std::size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(Table<R>::fields)>>;

// Key matching: exactly, or without regard to ASCII letter case.
inline bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace zg::wire::detail

// Every wire record, for the templates instantiated once per record (codec.cpp, sax.cpp).
#define ZG_WIRE_RECORDS(X) \
  X(AnthropicRequest)      \
  X(OpenAIChatRequest)     \
  X(ZeltoRequest)          \
  X(ZeltoResponse)         \
  X(ZeltoStreamEvent)      \
  X(AnthropicResponse)     \
  X(AnthropicStreamEvent)  \
  X(OpenAIChatResponse)    \
  X(ResponsesRequest)      \
  X(ResponsesResponse)     \
  X(ResponsesStreamEvent)
