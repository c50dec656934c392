// Scripting of the fake Zelto service: what one token exchange or one upstream request answers.
// Pure functions, no I/O, so the directive grammar can be tested without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zg::fake {

// How the token endpoint answers one exchange.
struct TokenBehavior {
  enum class Kind {
    kNormal,   // 200 with a token answer
    kStatus,   // `status` with `body`
    kNonJSON,  // 200 with a body that is not JSON
    kHang,     // read the request, never answer, wait for the client to give up
    kReset,    // close the connection with a TCP reset instead of answering
  };
  Kind kind = Kind::kNormal;
  // kNormal: "access_token"; empty derives "at-<name>-<n>" unless `fixedAccessToken` is set.
  std::string accessToken;
  bool fixedAccessToken = false;  // send `accessToken` as it is, even when empty
  bool omitAccessToken = false;   // leave "access_token" out
  // kNormal: "refresh_token" member when non-empty (a rotated refresh token).
  std::string rotateTo;
  // kNormal: rotate to the next token of the chain (NextChainToken), which rotates on in turn.
  bool rotateChain = false;
  // kNormal: raw JSON text of "expires_in" ("3600", "3600.5", "0", "\"soon\""); empty omits it.
  std::string expiresIn = "3600";
  int status = 500;
  std::string body;  // kStatus: answer body; empty gives a default JSON error body
  int delayMs = 0;   // wait before answering (any kind)

  // Shorthands for tests (designated initializers trip -Wmissing-field-initializers).
  static TokenBehavior Status(int status, std::string body) {
    TokenBehavior b;
    b.kind = Kind::kStatus;
    b.status = status;
    b.body = std::move(body);
    return b;
  }
  static TokenBehavior Of(Kind kind) {
    TokenBehavior b;
    b.kind = kind;
    return b;
  }
  // A normal answer with "expires_in" written as `raw` ("" leaves it out).
  static TokenBehavior Expiring(std::string raw) {
    TokenBehavior b;
    b.expiresIn = std::move(raw);
    return b;
  }
};

// Parses the directives a refresh token may carry: "name;key=value;flag;...". A token with no ';'
// is plain and gives the normal behaviour. `name` receives the part before the first ';'.
Result<TokenBehavior> ParseTokenDirectives(std::string_view refreshToken, std::string* name);

// The token that `refreshToken` rotates to with "rotate=+": its name with the generation after
// "~" raised by one ("a" -> "a~1" -> "a~2"), the directives after the name kept as they are.
std::string NextChainToken(std::string_view refreshToken);

// The access token a normal answer hands out.
std::string AccessTokenFor(const TokenBehavior& behavior, std::string_view name,
                           std::uint64_t counter);

// The JSON body of a normal token answer. `counter` numbers the exchanges of this refresh token.
std::string BuildTokenAnswer(const TokenBehavior& behavior, std::string_view name,
                             std::uint64_t counter);

// One scripted tool_use block of an answer.
struct ScriptedTool {
  std::string name;
  std::string input = "{}";  // JSON text
  std::string id;            // empty: "toolu_fake_<n>", numbered per process
};

// How the upstream endpoint answers one request.
struct UpstreamScript {
  int status = 200;
  std::string errorBody;  // status != 200: answer body; empty gives {"message":...}
  std::string message;    // status != 200: message of the default body
  int retryAfter = -1;    // status != 200: a Retry-After header with these seconds
  int delayMs = 0;        // wait before the status line (slow first byte)
  int paceMs = 0;         // wait before each delta event of a stream
  int events = -1;        // deltas per text block; -1: one delta per word
  int blocks = 1;         // text blocks the reply text is spread over
  std::string thinking;   // a leading thinking block with this text
  std::string signature;  // the thinking block's signature

  // Trailing tool_use blocks in order. `input` and `toolid` given before any `tool` wait in
  // `firstTool` for the first one.
  std::vector<ScriptedTool> tools;
  ScriptedTool firstTool;
  bool wholeInput = false;  // stream: the input whole in the block start, no input deltas
  bool noToolId = false;    // tool_use blocks carry no "tool_use_id"

  std::string stopReason;          // empty: "tool_use" with a tool, else "end_turn"
  int cutAfter = -1;               // stream: close the connection after this many events
  int invalidAt = -1;              // stream: a non-JSON data line after this many events
  std::size_t longLine = 0;        // stream: a data line of this many bytes ...
  int longAt = 1;                  // ... after this many events
  bool noStop = false;             // stream: no message_stop event
  bool noDone = false;             // stream: no "data: [DONE]" line
  bool crlf = false;               // stream: lines end in CR LF
  bool hang = false;               // never answer
  bool reset = false;              // reset the connection instead of answering
  std::optional<std::string> raw;  // status 200: this body exactly, whole or streamed
  bool hold = false;               // stream: keep the body open after its last line
  std::string gate;                // held at this gate until it opens (FakeZelto::OpenGate)
  std::int64_t inputTokens = -1;   // usage override; -1 derives it
  std::int64_t outputTokens = -1;  // usage override; -1 derives it
};

// Applies whitespace-separated directives ("stream=..." etc., see README) to `script`.
Result<void> ApplyDirectives(std::string_view directives, UpstreamScript* script);

// What the fake reads from a request body.
struct UpstreamRequestView {
  bool stream = false;
  std::string lastUserText;  // the text blocks of the last "user" message, concatenated
  bool lastUserHasText = false;
  // The tool_result blocks of the "user" messages after the last "assistant" one, a line
  // "<tool_use_id>: <text>" each, joined by "\n".
  std::string toolResults;
  std::size_t inputWords = 0;
};
Result<UpstreamRequestView> ReadUpstreamRequest(std::string_view body);

// A fully planned answer: the script plus the reply text after the directive line.
struct UpstreamPlan {
  UpstreamScript script;
  std::string replyText;
  bool stream = false;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
};

// Builds the plan from the request body and an optional header script. Directives in the last
// user message ("script: ..." on its first line) override those of the header.
Result<UpstreamPlan> PlanUpstream(std::string_view body, std::string_view headerScript);

// The whole JSON answer (status 200) of a plan. Tools without a scripted id are numbered from
// `toolSeq` on, in order.
std::string BuildWholeAnswer(const UpstreamPlan& plan, std::uint64_t toolSeq);

// One line of the stream, without its line end. `isDelta` marks lines that the pace delays.
struct StreamLine {
  std::string text;
  bool isDelta = false;
};
// The stream lines of a plan in order: the fault lines (invalid, over-long) included, the closing
// "data: [DONE]" unless suppressed. With `cutAfter` set, the list stops after that many events
// and the sender closes the connection without ending the body.
std::vector<StreamLine> BuildStreamLines(const UpstreamPlan& plan, std::uint64_t toolSeq);

// Body of a non-200 answer.
std::string BuildErrorBody(const UpstreamScript& script);

}  // namespace zg::fake
