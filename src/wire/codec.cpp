#include "wire/codec.h"

#include <boost/json/monotonic_resource.hpp>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "wire/json.h"

namespace zg::wire {
namespace json = boost::json;

namespace {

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
// carry write rules too, so that tests and fakes can produce them.
template <class R>
struct Table;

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
      field("contentBlock", &R::ContentBlock, kAlways),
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
concept Record = requires {
  Table<T>::fields;
};

// ---- Reading ----

struct ReadContext {
  SharedJSON document;   // owner of the parsed tree, for free-form values; may be empty
  std::string expected;  // set by the failing read
  const json::value* got = nullptr;
  std::vector<std::string> path;  // innermost segment first, gathered while unwinding

  bool fail(const char* what, const json::value& v) {
    expected = what;
    got = &v;
    return false;
  }
};

std::string describe(const ReadContext& ctx) {
  std::string out;
  if (!ctx.path.empty()) {
    out.append("field \"");
    for (auto it = ctx.path.rbegin(); it != ctx.path.rend(); ++it) {
      if (it != ctx.path.rbegin() && (*it)[0] != '[') out.push_back('.');
      out.append(*it);
    }
    out.append("\": ");
  }
  out.append("expected ").append(ctx.expected).append(", got ");
  const json::value& v = *ctx.got;
  if (v.is_uint64()) {
    out.append(std::to_string(v.get_uint64())).append(", beyond the 64-bit range");
  } else if (v.is_double()) {
    WriteJSONNumber(v.get_double(), out);
  } else {
    out.append(KindName(v));
  }
  return out;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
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

const JsonMap& emptyMap() {
  static const JsonMap empty = std::make_shared<const json::object>();
  return empty;
}

template <Record R>
bool readRecord(R& r, const json::object& o, ReadContext& ctx);

template <class T>
bool readValue(T& dst, const json::value& v, ReadContext& ctx) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) {
      const json::string& s = v.get_string();
      dst.assign(s.data(), s.size());
      return true;
    }
    if (v.is_null()) {
      dst.clear();
      return true;
    }
    return ctx.fail("a string", v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (v.is_int64()) {
      dst = v.get_int64();
      return true;
    }
    if (v.is_double() && v.get_double() == 0 && std::signbit(v.get_double())) {
      dst = 0;  // "-0", read as the double -0
      return true;
    }
    if (v.is_null()) {
      dst = 0;
      return true;
    }
    return ctx.fail("an integer", v);
  } else if constexpr (std::is_same_v<T, double>) {
    switch (v.kind()) {
      case json::kind::int64:
        dst = static_cast<double>(v.get_int64());
        return true;
      case json::kind::uint64:
        dst = static_cast<double>(v.get_uint64());
        return true;
      case json::kind::double_:
        dst = v.get_double();
        return true;
      case json::kind::null:
        dst = 0;
        return true;
      default:
        return ctx.fail("a number", v);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_bool()) {
      dst = v.get_bool();
      return true;
    }
    if (v.is_null()) {
      dst = false;
      return true;
    }
    return ctx.fail("a boolean", v);
  } else if constexpr (std::is_same_v<T, Json>) {
    if (v.is_null()) {
      dst.reset();
    } else if (ctx.document) {
      dst = Json(ctx.document, &v);
    } else {
      // A copy on the default resource: `v` may live in a read's stack arena.
      dst = MakeJson(json::value(v, json::storage_ptr()));
    }
    return true;
  } else if constexpr (std::is_same_v<T, JsonMap>) {
    if (v.is_null()) {
      dst = emptyMap();
      return true;
    }
    if (!v.is_object()) return ctx.fail("an object", v);
    if (ctx.document) {
      dst = JsonMap(ctx.document, &v.get_object());
    } else {
      dst = std::make_shared<const json::object>(v.get_object());
    }
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      dst.reset();
      return true;
    }
    if (!dst) dst.emplace();
    return readValue(*dst, v, ctx);
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      dst.clear();
      return true;
    }
    if (!v.is_array()) return ctx.fail("an array", v);
    const json::array& a = v.get_array();
    dst.clear();
    dst.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!readValue(dst[i], a[i], ctx)) {
        ctx.path.push_back("[" + std::to_string(i) + "]");
        return false;
      }
    }
    return true;
  } else {
    static_assert(Record<T>, "no reading rule for this member type");
    if (v.is_null()) {
      dst = T{};
      return true;
    }
    if (!v.is_object()) return ctx.fail("an object", v);
    return readRecord(dst, v.get_object(), ctx);
  }
}

// Reads `v` into the field of R whose key matches `key`. Returns 1 when read, 0 when no field
// matches, -1 when the value does not fit.
template <bool Exact, Record R>
int readMatchingField(R& r, std::string_view key, const json::value& v, ReadContext& ctx) {
  int result = 0;
  std::apply(
      [&](const auto&... f) {
        auto attempt = [&](const auto& fld) {
          bool match = Exact ? fld.key() == key : asciiEqualFold(fld.key(), key);
          if (!match) return false;
          result = readValue(r.*(fld.member), v, ctx) ? 1 : -1;
          return true;
        };
        (attempt(f) || ...);
      },
      Table<R>::fields);
  return result;
}

template <Record R>
bool readRecord(R& r, const json::object& o, ReadContext& ctx) {
  for (const auto& kv : o) {
    std::string_view key = kv.key();
    int rc = readMatchingField<true>(r, key, kv.value(), ctx);
    if (rc == 0) rc = readMatchingField<false>(r, key, kv.value(), ctx);
    if (rc < 0) {
      ctx.path.emplace_back(key);
      return false;
    }
  }
  return true;
}

template <Record R>
Result<R> readDocument(const json::value& root, ReadContext& ctx) {
  R r{};
  if (root.is_null()) return r;
  bool ok = root.is_object() ? readRecord(r, root.get_object(), ctx) : ctx.fail("an object", root);
  if (!ok) return Error(describe(ctx));
  return r;
}

// Records without free-form values are read from an arena on the stack: no document outlives the
// read.
template <class T>
constexpr bool kHoldsFreeForm = true;
template <>
constexpr bool kHoldsFreeForm<ZeltoStreamEvent> = false;
template <>
constexpr bool kHoldsFreeForm<OpenAIChatResponse> = false;

// ---- Writing ----

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, JsonMap>) {
    return !v;
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (IsVector<typename T::value_type>::value) {
      return !v || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (IsVector<T>::value) {
    return v.empty();
  } else {
    return false;  // a nested record is never empty
  }
}

template <class T>
bool isPresent(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v.has_value();
  } else {
    return !isEmpty(v);
  }
}

template <Record R>
void writeRecord(const R& r, std::string& out);

template <class T>
void writeValue(const T& v, std::string& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    WriteJSONString(v, out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    WriteJSONInt(v, out);
  } else if constexpr (std::is_same_v<T, double>) {
    WriteJSONNumber(v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, JsonMap>) {
    if (v) {
      WriteJSON(*v, out);
    } else {
      out.append("null");
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      writeValue(*v, out);
    } else {
      out.append("null");
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      writeValue(v[i], out);
    }
    out.push_back(']');
  } else {
    writeRecord(v, out);
  }
}

template <Record R>
void writeRecord(const R& r, std::string& out) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto put = [&](const auto& fld) {
          const auto& value = r.*(fld.member);
          if (fld.rule == kOmitEmpty && isEmpty(value)) return;
          if (fld.rule == kIfPresent && !isPresent(value)) return;
          if (!first) out.push_back(',');
          first = false;
          out.append(fld.prefix());
          writeValue(value, out);
        };
        (put(f), ...);
      },
      Table<R>::fields);
  out.push_back('}');
}

}  // namespace

template <class R>
Result<R> Decode(std::string_view text) {
  try {
    ReadContext ctx;
    if constexpr (kHoldsFreeForm<R>) {
      auto doc = ParseSharedJSON(text);
      if (!doc.ok()) return doc.error();
      ctx.document = *doc;
      return readDocument<R>(**doc, ctx);
    } else {
      unsigned char buffer[4096];
      json::monotonic_resource arena(buffer, sizeof buffer);
      auto root = ParseJSON(text, json::storage_ptr(&arena));
      if (!root.ok()) return root.error();
      return readDocument<R>(*root, ctx);
    }
  } catch (const std::exception& e) {  // allocation failure
    return Error(std::string("read record: ") + e.what());
  }
}

template <class R>
void Write(const R& r, std::string& out) {
  writeRecord(r, out);
}

#define ZG_WIRE_INSTANTIATE(R)                         \
  template Result<R> Decode<R>(std::string_view text); \
  template void Write<R>(const R& r, std::string& out);
ZG_WIRE_INSTANTIATE(AnthropicRequest)
ZG_WIRE_INSTANTIATE(OpenAIChatRequest)
ZG_WIRE_INSTANTIATE(ZeltoRequest)
ZG_WIRE_INSTANTIATE(ZeltoResponse)
ZG_WIRE_INSTANTIATE(ZeltoStreamEvent)
ZG_WIRE_INSTANTIATE(AnthropicResponse)
ZG_WIRE_INSTANTIATE(AnthropicStreamEvent)
ZG_WIRE_INSTANTIATE(OpenAIChatResponse)
ZG_WIRE_INSTANTIATE(ResponsesRequest)
ZG_WIRE_INSTANTIATE(ResponsesResponse)
ZG_WIRE_INSTANTIATE(ResponsesStreamEvent)
#undef ZG_WIRE_INSTANTIATE

}  // namespace zg::wire
