// The JSON records of the dialects: the Anthropic Messages, OpenAI Chat Completions and OpenAI
// Responses dialects towards clients, and the Zelto dialect upstream. Plain values without
// behaviour; they are read and written by codec.h and converted by convert/.
//
// Representation:
// - Json is a free-form value: nullptr is absent (a missing key and JSON null both read as absent).
//   Values are immutable and shared: parts of a parsed document are handed on into the converted
//   record without copying, and keep that document alive.
// - TextOrList<T> is a value that is a string or a list of T (see below).
// - std::optional<T> is an optional value; an optional that is present is written even when it
//   holds 0 or "". std::optional<std::vector<T>> is a list whose absence (written null) differs
//   from an empty list (written []); a plain std::vector is written [] when always written.
#pragma once

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zg::wire {

using Json = std::shared_ptr<const boost::json::value>;

// A free-form value that owns `v` (for values built in code rather than read).
inline Json MakeJson(boost::json::value v) {
  return std::make_shared<const boost::json::value>(std::move(v));
}

// ---- Lenient parts of requests ----
//
// The messages of a request are read leniently, as the conversions drop content they do not
// understand: keys match exactly, a value of another kind reads as empty (a string as "", an
// optional as absent, a record as an empty one), a list of records keeps only its elements that
// are objects, and nothing in them fails the read.

// A value that is a string or a list of T (records); any other kind is told apart from both, and
// from absence.
template <class T>
struct TextOrList {
  enum class Kind : std::uint8_t { kNone, kText, kList, kOther };  // kNone: absent or null
  Kind kind = Kind::kNone;
  std::string text{};
  std::vector<T> list{};

  bool IsText() const { return kind == Kind::kText; }
  bool IsList() const { return kind == Kind::kList; }
};

// An object with a text: a system block, a part of a tool result.
struct TextPart {
  std::optional<std::string> Text{};  // absent unless a string
};

// The type of an upstream stream event or of its delta, read and written as a string. The names
// the upstream sends are held as views of constant texts, so that reading or moving one costs no
// allocation whatever its length (the most frequent, "content_block_delta", is longer than a short
// std::string holds); any other name is held in room of its own. Half the size of a std::string,
// as every queued event holds two. Compares and converts as its text.
class Name {
 public:
  Name() = default;
  Name(std::string_view s) { assign(s); }                    // NOLINT: implicit, as a string's
  Name(const char* s) : Name(std::string_view(s)) {}         // NOLINT
  Name(const std::string& s) : Name(std::string_view(s)) {}  // NOLINT
  Name(const Name& other) { assign(other.view()); }
  Name(Name&& other) noexcept : data_(other.data_), size_(other.size_), room_(other.room_) {
    other.data_ = nullptr;
    other.size_ = other.room_ = 0;
  }
  Name& operator=(const Name& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  Name& operator=(Name&& other) noexcept {
    if (this != &other) {
      release();
      data_ = other.data_;
      size_ = other.size_;
      room_ = other.room_;
      other.data_ = nullptr;
      other.size_ = other.room_ = 0;
    }
    return *this;
  }
  ~Name() { release(); }

  // The text is `s`. Append adds to the text of a name read in pieces, and Settle, after the last,
  // holds it as a constant's view where it is one.
  void Assign(std::string_view s) { assign(s); }
  void Append(std::string_view s) {
    if (s.empty()) return;
    std::size_t n = size_ + s.size();
    if (room_ < n) grow(std::max(n, 2 * static_cast<std::size_t>(room_)));
    std::memcpy(own() + size_, s.data(), s.size());
    size_ = static_cast<std::uint32_t>(n);
  }
  void Settle() {
    if (room_ == 0) return;
    if (std::string_view known = knownAs(view()); known.data() != nullptr) setKnown(known);
  }
  void clear() { assign({}); }

  // Never a null pointer, empty as a std::string is.
  std::string_view view() const { return {data_ != nullptr ? data_ : "", size_}; }
  operator std::string_view() const { return view(); }          // NOLINT: implicit by design
  operator std::string() const { return std::string(view()); }  // NOLINT
  bool empty() const { return size_ == 0; }

  friend bool operator==(const Name& a, const Name& b) { return a.view() == b.view(); }
  friend bool operator==(const Name& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Name& a, const char* b) { return a.view() == b; }
  friend bool operator==(const Name& a, const std::string& b) { return a.view() == b; }

 private:
  // The constant that `s` is, or a null view.
  static std::string_view knownAs(std::string_view s) {
    static constexpr std::string_view kKnown[] = {"content_block_delta",
                                                  "content_block_start",
                                                  "content_block_stop",
                                                  "message_start",
                                                  "message_delta",
                                                  "message_stop",
                                                  "text_delta",
                                                  "thinking_delta",
                                                  "input_json_delta",
                                                  "signature_delta",
                                                  "ping",
                                                  "error"};
    for (std::string_view k : kKnown) {
      if (k == s) return k;
    }
    return {};
  }
  char* own() { return const_cast<char*>(data_); }  // only while room_ > 0
  void release() {
    if (room_ > 0) delete[] own();
    data_ = nullptr;
    size_ = room_ = 0;
  }
  void setKnown(std::string_view known) {
    release();
    data_ = known.data();
    size_ = static_cast<std::uint32_t>(known.size());
  }
  // Room for `n` bytes, the text so far (a constant's or its own) kept.
  void grow(std::size_t n) {
    if (n > UINT32_MAX) throw std::length_error("name too long");
    char* room = new char[n];
    if (size_ > 0) std::memcpy(room, data_, size_);
    std::uint32_t size = size_;
    release();
    data_ = room;
    size_ = size;
    room_ = static_cast<std::uint32_t>(n);
  }
  void assign(std::string_view s) {
    if (std::string_view known = knownAs(s); known.data() != nullptr) {
      setKnown(known);
      return;
    }
    if (room_ == 0) data_ = nullptr;  // a constant's text is let go
    size_ = 0;
    if (s.empty()) return;
    if (room_ < s.size()) grow(s.size());
    std::memmove(own(), s.data(), s.size());
    size_ = static_cast<std::uint32_t>(s.size());
  }

  const char* data_ = nullptr;  // a constant's text, or the room it owns (new[]) when room_ > 0
  std::uint32_t size_ = 0;
  std::uint32_t room_ = 0;
};

// ---- Upstream (Zelto) records ----

// One content block; the type decides which fields carry meaning ("text", "image", "tool_use",
// "tool_result", "thinking").
struct ZeltoContent {
  std::string Type{};
  std::string Text{};
  std::string ImageURL{};
  std::string ImageB64{};
  std::string MimeType{};
  std::string ToolUseID{};
  std::string ToolName{};
  Json ToolInput{};
  std::string Signature{};  // of a "thinking" block in an answer
};

struct ZeltoMessage {
  std::string Role{};
  std::optional<std::vector<ZeltoContent>> Content{};  // absent is written as null
};

struct ZeltoTool {
  std::string Name{};
  std::string Description{};
  Json InputSchema{};  // absent is written as null
};

struct ZeltoThinking {
  bool Enabled = false;
  std::int64_t BudgetTokens = 0;
};

struct ZeltoRequest {
  std::vector<ZeltoMessage> Messages{};  // always written, [] when empty
  std::string ModelID{};
  std::string System{};
  std::int64_t MaxTokens = 0;
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  std::vector<std::string> StopSequences{};
  bool Stream = false;
  std::vector<ZeltoTool> Tools{};
  std::optional<ZeltoThinking> ExtendedThinking{};
};

struct ZeltoUsage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
};

struct ZeltoOutputMessage {
  std::string Role{};
  std::vector<ZeltoContent> Content{};
};

struct ZeltoOutput {
  ZeltoOutputMessage Message{};
};

// The upstream's whole answer (read only).
struct ZeltoResponse {
  ZeltoOutput Output{};
  std::string StopReason{};
  ZeltoUsage Usage{};
};

// The "delta" member of a stream event: Text is the fragment of the current block, whatever its
// kind (text, thinking, a tool's input JSON); a "signature_delta" carries Signature.
struct ZeltoStreamDelta {
  Name Type{};
  std::string Text{};
  std::string Signature{};
};

// One event of the upstream stream (read only). ContentBlock is the block a content_block_start
// opens, read like a block of a whole answer; absent (as null) on the other kinds, so that the
// deltas, which are most events, stay small to read and to hand on.
struct ZeltoStreamEvent {
  Name Type{};
  ZeltoStreamDelta Delta{};
  std::optional<ZeltoContent> ContentBlock{};
  std::string StopReason{};
  std::optional<ZeltoUsage> Usage{};
};

// ---- Anthropic records ----

struct AnthropicTool {
  std::string Name{};
  std::string Description{};
  Json InputSchema{};
};

struct AnthropicMetadata {
  std::string UserID{};
};

struct AnthropicThinking {
  std::string Type{};
  std::int64_t BudgetTokens = 0;
};

// A content block of a request message (lenient); the type decides which fields carry meaning.
struct AnthropicImageSource {
  std::string Type{};
  std::string Data{};
  std::string MediaType{};
  std::string URL{};
};

struct AnthropicBlock {
  std::string Type{};
  std::string Text{};
  std::optional<AnthropicImageSource> Source{};  // absent unless an object
  std::string ID{};
  std::string Name{};
  Json Input{};
  std::string ToolUseID{};
  TextOrList<TextPart> Content{};  // of a tool_result
};

// One element of "messages" (lenient); a null element reads as an empty message.
struct AnthropicMessage {
  std::string Role{};
  TextOrList<AnthropicBlock> Content{};
};

// The body of a /v1/messages request (read only).
struct AnthropicRequest {
  std::string Model{};
  std::vector<AnthropicMessage> Messages{};
  TextOrList<TextPart> System{};
  std::int64_t MaxTokens = 0;
  bool Stream = false;
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  std::optional<std::int64_t> TopK{};
  std::vector<std::string> StopSequences{};
  std::vector<AnthropicTool> Tools{};
  std::optional<AnthropicMetadata> Metadata{};
  std::optional<AnthropicThinking> Thinking{};
};

// A content block. Text, Thinking and Signature are written whenever present, "" included, as
// client libraries require "text" on every text block and "signature" on every thinking block.
struct AnthropicContent {
  std::string Type{};
  std::optional<std::string> Text{};
  std::string ID{};
  std::string Name{};
  Json Input{};
  std::optional<std::string> Thinking{};
  std::optional<std::string> Signature{};
};

struct AnthropicUsage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
};

// The whole answer, and the message inside a message_start event.
struct AnthropicResponse {
  std::string ID{};
  std::string Type{};
  std::string Role{};
  std::vector<AnthropicContent> Content{};  // always written, [] when empty
  std::string Model{};
  std::optional<std::string> StopReason{};  // absent is written as null
  AnthropicUsage Usage{};
};

// The delta of a content_block_delta (one fragment field by its Type: "text" of a text_delta,
// "thinking", "partial_json" of an input_json_delta, "signature") or of a message_delta
// (StopReason). A present fragment is written even when empty.
struct AnthropicDelta {
  std::string Type{};
  std::optional<std::string> Text{};
  std::optional<std::string> Thinking{};
  std::optional<std::string> PartialJSON{};
  std::optional<std::string> Signature{};
  std::optional<std::string> StopReason{};
};

// The data of one server-sent event; the event's name is its Type.
struct AnthropicStreamEvent {
  std::string Type{};
  std::optional<AnthropicResponse> Message{};
  // Present on the content_block_* events, 0 included, so that clients file the deltas of the first
  // block under index 0; absent (no "index" key) on the message_* events.
  std::optional<std::int64_t> Index{};
  std::optional<AnthropicContent> ContentBlock{};
  std::optional<AnthropicDelta> Delta{};
  std::optional<AnthropicUsage> Usage{};
};

// ---- OpenAI records ----

struct OpenAIFunction {
  std::string Name{};
  std::string Description{};
  Json Parameters{};
};

struct OpenAITool {
  std::string Type{};
  OpenAIFunction Function{};
};

struct StreamOptions {
  bool IncludeUsage = false;
};

// A content part of a request message (lenient).
struct OpenAIImageURL {
  std::string URL{};
};

struct OpenAIContentPart {
  std::string Type{};
  std::string Text{};
  OpenAIImageURL ImageURL{};
};

// A tool call of an assistant message in a request (lenient).
struct OpenAIMessageFunction {
  std::string Name{};
  std::string Arguments{};
};

struct OpenAIMessageToolCall {
  std::string ID{};
  OpenAIMessageFunction Function{};
};

// One element of "messages" (lenient); a null element reads as an empty message.
struct OpenAIChatMessage {
  std::string Role{};
  TextOrList<OpenAIContentPart> Content{};
  std::string ToolCallID{};
  std::vector<OpenAIMessageToolCall> ToolCalls{};
};

// The body of a /v1/chat/completions request (read only).
struct OpenAIChatRequest {
  std::string Model{};
  std::vector<OpenAIChatMessage> Messages{};
  bool Stream = false;
  std::optional<std::int64_t> MaxTokens{};
  std::optional<std::int64_t> MaxCompletionTokens{};
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  Json Stop{};  // a string or a list of strings
  std::vector<OpenAITool> Tools{};
  std::optional<wire::StreamOptions> StreamOptions{};
  std::string PromptCacheKey{};  // names the conversation, for account affinity
};

struct OpenAIToolCallFunction {
  std::optional<std::string> Name{};
  std::string Arguments{};
};

// A tool call of a whole answer (ID, Type and Name present), or one piece of it in a stream chunk:
// the opening piece with Index, ID, Type and Name, then pieces with Index and an arguments
// fragment. Present members are written, absent ones left out.
struct OpenAIToolCall {
  std::optional<std::int64_t> Index{};
  std::optional<std::string> ID{};
  std::optional<std::string> Type{};
  OpenAIToolCallFunction Function{};
};

// A whole answer's message and a chunk's delta.
struct OpenAIMessage {
  std::string Role{};
  std::optional<std::string> Content{};  // absent is written as null, present "" as ""
  std::vector<OpenAIToolCall> ToolCalls{};
};

struct OpenAIChoice {
  std::int64_t Index = 0;  // always written, 0 included
  std::optional<OpenAIMessage> Message{};
  std::optional<OpenAIMessage> Delta{};
  std::optional<std::string> FinishReason{};  // absent is written as null
};

struct OpenAIUsage {
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;
};

// The whole answer ("chat.completion") and every stream chunk ("chat.completion.chunk").
struct OpenAIChatResponse {
  std::string ID{};
  std::string Object{};
  std::int64_t Created = 0;
  std::string Model{};
  std::optional<std::vector<OpenAIChoice>> Choices{};  // absent is written as null
  std::optional<OpenAIUsage> Usage{};
};

// ---- OpenAI Responses records ----
//
// Fields marked "if present" are written when the optional holds a value, an empty list included,
// and left out otherwise: the official shapes need [] on some kinds of item and no key on others.

// A tool of the request. Only "function" tools reach the upstream; other kinds are read so that
// they can be told apart and left out.
struct ResponsesTool {
  std::string Type{};
  std::string Name{};
  std::string Description{};
  Json Parameters{};
  std::optional<bool> Strict{};  // echoed; null when not sent
};

// The body of a /v1/responses request (read only). Free-form members keep what the client sent,
// for the echo in the answer.
struct ResponsesRequest {
  std::string Model{};
  Json Input{};  // a string, or a list of items
  Json Instructions{};
  std::vector<ResponsesTool> Tools{};
  Json ToolChoice{};
  std::optional<bool> ParallelToolCalls{};
  std::optional<std::int64_t> MaxOutputTokens{};
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  bool Stream = false;
  Json Metadata{};
  std::optional<bool> Store{};
  Json Reasoning{};
  Json Include{};
  Json Text{};
  std::string PreviousResponseID{};
  Json Conversation{};
  std::string PromptCacheKey{};
};

// A content part of a message ("output_text", with Annotations []) or a reasoning summary part
// ("summary_text").
struct ResponsesPart {
  std::string Type{};
  std::string Text{};                              // always written
  std::optional<std::vector<Json>> Annotations{};  // if present
};

// One output item: a "message", a "function_call" or a "reasoning" item; the members of the other
// kinds stay absent.
struct ResponsesItem {
  std::string ID{};
  std::string Type{};
  std::optional<std::string> Status{};
  std::optional<std::vector<ResponsesPart>> Content{};  // message, if present
  std::optional<std::string> Role{};
  std::optional<std::string> Arguments{};  // function_call
  std::optional<std::string> CallID{};
  std::optional<std::string> Name{};
  std::optional<std::vector<ResponsesPart>> Summary{};  // reasoning, if present
};

struct ResponsesInputDetails {
  std::int64_t CachedTokens = 0;
};

struct ResponsesOutputDetails {
  std::int64_t ReasoningTokens = 0;
};

struct ResponsesUsage {
  std::int64_t InputTokens = 0;
  ResponsesInputDetails InputTokensDetails{};
  std::int64_t OutputTokens = 0;
  ResponsesOutputDetails OutputTokensDetails{};
  std::int64_t TotalTokens = 0;
};

struct ResponsesError {
  std::string Code{};
  std::string Message{};
};

struct ResponsesIncompleteDetails {
  std::string Reason{};
};

// The Response object: the whole answer, and the response inside the created, in_progress,
// completed, incomplete and failed events. Every member is written, null when absent.
struct ResponsesResponse {
  std::string ID{};
  std::string Object{};
  std::int64_t CreatedAt = 0;
  std::string Status{};
  std::optional<ResponsesError> Error{};
  std::optional<ResponsesIncompleteDetails> IncompleteDetails{};
  Json Instructions{};
  std::optional<std::int64_t> MaxOutputTokens{};
  std::string Model{};
  std::vector<ResponsesItem> Output{};
  bool ParallelToolCalls = true;
  std::optional<std::string> PreviousResponseID{};
  Json Reasoning{};
  bool Store = false;
  std::optional<double> Temperature{};
  Json Text{};
  Json ToolChoice{};
  std::vector<ResponsesTool> Tools{};
  std::optional<double> TopP{};
  std::string Truncation{};
  std::optional<ResponsesUsage> Usage{};
  Json Metadata{};
  std::optional<std::string> PromptCacheKey{};  // if present
};

// One event of a streamed answer; the event's name is its Type. Members a kind does not carry stay
// absent.
struct ResponsesStreamEvent {
  std::string Type{};
  std::int64_t SequenceNumber = 0;
  std::optional<ResponsesResponse> Response{};
  std::optional<std::int64_t> OutputIndex{};
  std::optional<std::string> ItemID{};
  std::optional<std::int64_t> ContentIndex{};
  std::optional<std::int64_t> SummaryIndex{};
  std::optional<ResponsesItem> Item{};
  std::optional<ResponsesPart> Part{};
  std::optional<std::string> Delta{};
  std::optional<std::string> Text{};
  std::optional<std::string> Arguments{};
  std::optional<std::string> Name{};
  std::optional<std::vector<Json>> Logprobs{};  // if present
};

}  // namespace zg::wire
