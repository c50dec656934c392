/*
 * Turns the short scripts carried in refresh tokens, headers and chat messages into settings, and
 * those settings into the text of an answer. For tokens, ParseTokenDirectives fills a
 * TokenBehavior that BuildTokenAnswer prints as JSON. For chat, PlanUpstream reads the request,
 * layers the header script and the message's script line into one UpstreamScript, and settles
 * reply text and token counts; BuildWholeAnswer or BuildStreamLines then renders that plan. No
 * state is kept between calls, so values that must differ between answers, such as counter and
 * toolSeq, come from the caller. Delays, hangs and resets are merely recorded here.
 */
#include "fake_zelto/script.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <charconv>

namespace zg::fake {
namespace {

namespace json = boost::json;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Accepts text only if the whole of it is one number that fits Int: "12x", "+5", " 7" and "" all
// give false. *out can change even on failure, since "12x" stores 12 before the leftover is
// noticed.
template <class Int>
bool ParseInt(std::string_view text, Int* out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// "20971520", "512k", "20m", "20MiB", "64KiB".
bool ParseSize(std::string_view text, std::size_t* out) {
  // Splits "64KiB" into 64 and "kib", then shifts: 64 << 10 is 65536. Text without leading digits
  // fails in ParseInt as empty input.
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  std::size_t n = 0;
  if (!ParseInt(text.substr(0, digits), &n)) return false;
  std::string unit(text.substr(digits));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(unit.begin(), unit.end(), unit.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (unit.empty() || unit == "b") {
    *out = n;
  } else if (unit == "k" || unit == "kib") {
    *out = n << 10;
  } else if (unit == "m" || unit == "mib") {
    *out = n << 20;
  } else {
    return false;
  }
  return true;
}

// "%XX" escapes decoded; false on a malformed escape.
bool PercentDecode(std::string_view text, std::string* out) {
  // Gives 0 to 15 for a hex digit and -1 otherwise, so the sign alone tells a malformed escape.
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // An escape needs two characters after the '%', so a trailing "%4" fails here before anything
    // past the end is read. "%0A" becomes 0 * 16 + 10, a line feed.
    if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return false;
    out->push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
    i += 2;
  }
  return true;
}

// Returns text as a JSON string literal with its quotes and escapes, ready to be placed in JSON
// assembled by hand.
std::string Quote(std::string_view text) {
  return json::serialize(json::string_view(text));
}

// Splits text into words, each keeping the whitespace that follows it (the first also keeps any
// leading whitespace), so the pieces concatenate back to the text.
std::vector<std::string_view> SplitWords(std::string_view text) {
  // The pieces are views into text and last no longer than its buffer. "  hi there " gives "  hi "
  // and "there ".
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  while (i < text.size()) {
    while (i < text.size() && !IsSpace(text[i])) ++i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    words.push_back(text.substr(start, i - start));
    start = i;
  }
  // Text made of nothing but whitespace never enters the loop above; returning it as one piece
  // keeps the rule that the pieces join back to the input.
  if (words.empty() && !text.empty()) words.push_back(text);
  return words;
}

// The reply text spread over `blocks` text blocks by whole words.
std::vector<std::string> SplitBlocks(std::string_view text, int blocks) {
  std::vector<std::string> out;
  if (blocks <= 0) return out;
  auto words = SplitWords(text);
  const std::size_t n = static_cast<std::size_t>(blocks);
  for (std::size_t b = 0; b < n; ++b) {
    std::string block;
    // One block's end index is the next one's start, so no word is lost or doubled. Five words
    // over two blocks split 2 and 3; one word over three blocks leaves the first two blocks empty.
    for (std::size_t w = b * words.size() / n; w < (b + 1) * words.size() / n; ++w) {
      block.append(words[w]);
    }
    out.push_back(std::move(block));
  }
  return out;
}

// The scripted reason wins over the one that follows from the plan, so a test can pair tools with
// "end_turn".
std::string StopReasonOf(const UpstreamPlan& plan) {
  if (!plan.script.stopReason.empty()) return plan.script.stopReason;
  return plan.script.tools.empty() ? "end_turn" : "tool_use";
}

// Input that does not parse, the empty string included, becomes {}, so the caller gets a JSON
// value in either case.
json::value ToolInputOf(const ScriptedTool& tool) {
  boost::system::error_code ec;
  json::value v = json::parse(tool.input, ec);
  return ec ? json::value(json::object()) : v;
}

// A tool_use block without its input; a stream's block start also carries an empty "text".
json::object ToolBlock(const UpstreamPlan& plan, std::size_t k, std::uint64_t toolSeq,
                       bool streamed) {
  const ScriptedTool& tool = plan.script.tools[k];
  json::object block;
  block["type"] = "tool_use";
  if (streamed) block["text"] = "";
  if (!plan.script.noToolId) {
    // With toolSeq 10, two tools without scripted ids get toolu_fake_10 and toolu_fake_11.
    // Generated ids stay distinct across answers only if the caller moves toolSeq on by at least
    // the number of tools.
    block["tool_use_id"] = tool.id.empty() ? "toolu_fake_" + std::to_string(toolSeq + k) : tool.id;
  }
  block["name"] = tool.name;
  return block;
}

// Splits serialized JSON in two near the middle, never inside a UTF-8 sequence, so a reader must
// join input fragments before parsing them.
std::vector<std::string> SplitInHalves(const std::string& text) {
  if (text.size() < 2) return {text};
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the split point backs up to the byte
  // that starts it. {"a":1} has 7 bytes and is split after the third.
  std::size_t mid = text.size() / 2;
  while (mid > 0 && (static_cast<unsigned char>(text[mid]) & 0xC0) == 0x80) --mid;
  // Backing up all the way would make the first fragment empty, so the text stays in one piece.
  if (mid == 0) return {text};
  return {text.substr(0, mid), text.substr(mid)};
}

json::object Usage(std::int64_t in, std::int64_t out) {
  json::object u;
  u["inputTokens"] = in;
  u["outputTokens"] = out;
  return u;
}

}  // namespace

// Cuts the token at each ';': the part before the first goes to *name, the rest are items read
// left to right, and where two set the same field the later one wins. "rt;status=400;delay=50"
// gives the name "rt", kind kStatus, status 400 and delayMs 50. *name is set even when a later
// item is refused.
Result<TokenBehavior> ParseTokenDirectives(std::string_view refreshToken, std::string* name) {
  TokenBehavior behavior;
  std::size_t semi = refreshToken.find(';');
  *name = std::string(refreshToken.substr(0, semi));
  while (semi != std::string_view::npos) {
    std::string_view rest = refreshToken.substr(semi + 1);
    semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    // Turns the position within rest back into one within refreshToken. In "rt;status=400;body=x"
    // the second ';' is at 10 in rest and 10 + 3 = 13 in the token. This must precede the
    // empty-item skip, or ";;" would not advance; npos is left alone because it ends the loop.
    if (semi != std::string_view::npos) semi += refreshToken.size() - rest.size();
    if (item.empty()) continue;
    // Splits at the first '=', so a value may itself contain '='. Without one, the whole item is
    // the key and the value is empty.
    std::size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
    if (key == "status") {
      if (!ParseInt(value, &behavior.status)) return Error("bad status: " + std::string(value));
      behavior.kind = TokenBehavior::Kind::kStatus;
    } else if (key == "body") {
      behavior.body = std::string(value);
    } else if (key == "nonjson") {
      behavior.kind = TokenBehavior::Kind::kNonJSON;
    } else if (key == "hang") {
      behavior.kind = TokenBehavior::Kind::kHang;
    } else if (key == "reset") {
      behavior.kind = TokenBehavior::Kind::kReset;
    } else if (key == "delay") {
      if (!ParseInt(value, &behavior.delayMs)) return Error("bad delay: " + std::string(value));
    } else if (key == "rotate") {
      // "+" asks for a chain and leaves rotateTo empty. BuildTokenAnswer looks at rotateTo alone,
      // so a chained token, as made by NextChainToken, has to be put there before the answer is
      // built.
      behavior.rotateChain = value == "+";
      behavior.rotateTo = behavior.rotateChain ? std::string() : std::string(value);
    } else if (key == "expires") {
      boost::system::error_code ec;
      // The parse is just a test of whether the value is JSON. "3600" is kept as a number, while
      // "soon" is not JSON and becomes the string "soon", which lets a test send an expiry of the
      // wrong type.
      json::parse(value, ec);
      if (value == "none") {
        // An empty expiresIn makes BuildTokenAnswer leave out the expires_in member.
        behavior.expiresIn.clear();
      } else {
        behavior.expiresIn = ec ? Quote(value) : std::string(value);
      }
    } else if (key == "access") {
      if (value == "none") {
        behavior.omitAccessToken = true;
      } else {
        behavior.accessToken = std::string(value);
        // The flag is separate from the text so that "access=" can send an empty access token
        // instead of a generated one.
        behavior.fixedAccessToken = true;
      }
    } else {
      return Error("unknown token directive: " + std::string(key));
    }
  }
  return behavior;
}

// Raises the "~N" generation at the end of the name and keeps the directives, so the new token
// rotates again when it is exchanged. "rt;rotate=+" gives "rt~1;rotate=+", which in turn gives
// "rt~2;rotate=+".
std::string NextChainToken(std::string_view refreshToken) {
  std::size_t nameEnd = std::min(refreshToken.find(';'), refreshToken.size());
  std::string_view name = refreshToken.substr(0, nameEnd);
  std::string_view rest = refreshToken.substr(nameEnd);
  std::uint64_t generation = 0;
  std::size_t tilde = name.rfind('~');
  if (tilde != std::string_view::npos) {
    std::string_view digits = name.substr(tilde + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), generation);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      name = name.substr(0, tilde);
    } else {
      // from_chars may already have stored a prefix: "rt~12x" leaves 12 here. The suffix is then
      // part of the name, and the result is "rt~12x~1".
      generation = 0;
    }
  }
  return std::string(name) + "~" + std::to_string(generation + 1) + std::string(rest);
}

// Name "rt" and counter 7 give "at-rt-7". Account scripts find their account by this shape, so a
// fixed access token matches one only if it is written the same way.
std::string AccessTokenFor(const TokenBehavior& behavior, std::string_view name,
                           std::uint64_t counter) {
  if (behavior.fixedAccessToken) return behavior.accessToken;
  return "at-" + std::string(name) + "-" + std::to_string(counter);
}

// Assembled by hand, not through a json::object, because expiresIn is already JSON text. Name
// "rt", counter 1 and expiresIn "3600" give
// {"access_token":"at-rt-1","token_type":"Bearer","expires_in":3600,"id_token":"id-rt"}.
std::string BuildTokenAnswer(const TokenBehavior& behavior, std::string_view name,
                             std::uint64_t counter) {
  std::string out = "{";
  auto member = [&out](std::string_view key, std::string_view raw) {
    // A size above 1 means a member already follows the opening brace, so the comma is right even
    // when access_token is omitted.
    if (out.size() > 1) out += ',';
    out.append(Quote(key)).append(":").append(raw);
  };
  if (!behavior.omitAccessToken) {
    member("access_token", Quote(AccessTokenFor(behavior, name, counter)));
  }
  member("token_type", "\"Bearer\"");
  // Goes in unquoted and unchecked, so code that fills expiresIn itself must supply valid JSON.
  if (!behavior.expiresIn.empty()) member("expires_in", behavior.expiresIn);
  if (!behavior.rotateTo.empty()) member("refresh_token", Quote(behavior.rotateTo));
  member("id_token", Quote("id-" + std::string(name)));
  out += '}';
  return out;
}

// Changes *s in place, so a second call layers on the first: single values are overwritten, tools
// are appended. Items are separated by whitespace, so no value can contain any. On an error the
// items before the bad one have already been applied.
Result<void> ApplyDirectives(std::string_view directives, UpstreamScript* s) {
  std::size_t i = 0;
  while (i < directives.size()) {
    while (i < directives.size() && IsSpace(directives[i])) ++i;
    std::size_t start = i;
    while (i < directives.size() && !IsSpace(directives[i])) ++i;
    std::string_view item = directives.substr(start, i - start);
    // An empty item means that trailing whitespace ran to the end of the script.
    if (item.empty()) break;
    std::size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
    bool ok = true;
    if (key == "status") {
      ok = ParseInt(value, &s->status) && s->status >= 100 && s->status <= 999;
    } else if (key == "retryafter") {
      ok = ParseInt(value, &s->retryAfter) && s->retryAfter >= 0;
    } else if (key == "message") {
      s->message = std::string(value);
    } else if (key == "body") {
      s->errorBody = std::string(value);
    } else if (key == "delay") {
      ok = ParseInt(value, &s->delayMs);
    } else if (key == "pace") {
      ok = ParseInt(value, &s->paceMs);
    } else if (key == "events") {
      ok = ParseInt(value, &s->events) && s->events >= 0;
    } else if (key == "blocks") {
      // Zero is allowed and yields an answer without text blocks.
      ok = ParseInt(value, &s->blocks) && s->blocks >= 0 && s->blocks <= 1000;
    } else if (key == "thinking") {
      s->thinking = std::string(value);
    } else if (key == "signature") {
      s->signature = std::string(value);
    } else if (key == "tool") {
      ok = !value.empty();
      // firstTool collects input= and toolid= given before any tool=, and the first tool starts as
      // a copy of it; later tools start from defaults. "toolid=t1 tool=a tool=b toolid=t2" gives a
      // the id t1 and b the id t2.
      if (s->tools.empty()) {
        s->tools.push_back(s->firstTool);
      } else {
        s->tools.emplace_back();
      }
      s->tools.back().name = std::string(value);
    } else if (key == "input") {
      // Parsed just to refuse bad JSON now; the text itself is stored and parsed again by
      // ToolInputOf.
      boost::system::error_code ec;
      json::parse(value, ec);
      ok = !ec;
      (s->tools.empty() ? s->firstTool : s->tools.back()).input = std::string(value);
    } else if (key == "toolid") {
      ok = !value.empty();
      (s->tools.empty() ? s->firstTool : s->tools.back()).id = std::string(value);
    } else if (key == "wholeinput") {
      s->wholeInput = true;
    } else if (key == "noid") {
      s->noToolId = true;
    } else if (key == "reason") {
      s->stopReason = std::string(value);
    } else if (key == "cut") {
      ok = ParseInt(value, &s->cutAfter) && s->cutAfter >= 0;
    } else if (key == "invalid") {
      ok = ParseInt(value, &s->invalidAt) && s->invalidAt >= 0;
    } else if (key == "long") {
      ok = ParseSize(value, &s->longLine);
    } else if (key == "longat") {
      ok = ParseInt(value, &s->longAt) && s->longAt >= 0;
    } else if (key == "nostop") {
      s->noStop = true;
    } else if (key == "nodone") {
      s->noDone = true;
    } else if (key == "crlf") {
      s->crlf = true;
    } else if (key == "hang") {
      s->hang = true;
    } else if (key == "reset") {
      s->reset = true;
    } else if (key == "raw") {
      // Since whitespace ends an item, spaces and line breaks reach raw as %20 and %0A. emplace
      // marks raw as present even when the value is empty.
      ok = PercentDecode(value, &s->raw.emplace());
    } else if (key == "hold") {
      s->hold = true;
    } else if (key == "gate") {
      ok = !value.empty();
      s->gate = std::string(value);
    } else if (key == "usage") {
      std::size_t comma = value.find(',');
      // A negative count parses too, and PlanUpstream takes it as not given: "usage=-1,5" fixes
      // the output at 5 and leaves the input to the word count.
      ok = comma != std::string_view::npos && ParseInt(value.substr(0, comma), &s->inputTokens) &&
           ParseInt(value.substr(comma + 1), &s->outputTokens);
    } else {
      return Error("unknown directive: " + std::string(key));
    }
    // Checked in one place after the chain, so a branch needs to do no more than clear ok to have
    // its key and value reported.
    if (!ok) return Error("bad value for " + std::string(key) + ": " + std::string(value));
  }
  return {};
}

// Fails just for a body that is not a JSON object. Missing members, or members of an unexpected
// type, are passed over and leave the view's defaults.
Result<UpstreamRequestView> ReadUpstreamRequest(std::string_view body) {
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  if (ec) return Error("invalid request body: " + ec.message());
  const json::object* obj = doc.if_object();
  if (obj == nullptr) return Error("invalid request body: not an object");
  UpstreamRequestView view;
  if (const json::value* stream = obj->if_contains("stream")) {
    // A value such as 1 or "true" counts as not streaming; it has to be the boolean.
    view.stream = stream->is_bool() && stream->get_bool();
  }
  auto countWords = [&view](std::string_view text) {
    for (auto w : SplitWords(text)) {
      if (!w.empty() && !IsSpace(w.front())) ++view.inputWords;
    }
  };
  if (const json::value* sys = obj->if_contains("system"); sys && sys->is_string()) {
    countWords(sys->get_string());
  }
  const json::value* messages = obj->if_contains("messages");
  if (messages == nullptr || !messages->is_array()) return view;
  // The returned view points into doc, so text that outlives this call is copied into view's
  // strings.
  auto stringOf = [](const json::object& o, std::string_view key) -> std::string_view {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  };
  for (const json::value& m : messages->get_array()) {
    const json::object* msg = m.if_object();
    if (msg == nullptr) continue;
    const std::string_view role = stringOf(*msg, "role");
    // Keeps the results handed back since the last assistant turn and drops those of earlier
    // rounds.
    if (role == "assistant") view.toolResults.clear();
    std::string text;
    bool hasText = false;
    if (const json::value* content = msg->if_contains("content"); content && content->is_array()) {
      for (const json::value& b : content->get_array()) {
        const json::object* block = b.if_object();
        if (block == nullptr) continue;
        const std::string_view type = stringOf(*block, "type");
        const json::value* textValue = block->if_contains("text");
        const std::string_view t = stringOf(*block, "text");
        if (type == "text" && textValue != nullptr && textValue->is_string()) {
          // Set even for an empty text block, so a user turn with "" as its text is not mistaken
          // for one that holds tool results alone.
          hasText = true;
          text.append(t);
          countWords(t);
        } else if (type == "tool_result" && role == "user") {
          // One line per result: id toolu_1 with text "42" becomes "toolu_1: 42".
          if (!view.toolResults.empty()) view.toolResults += '\n';
          view.toolResults.append(stringOf(*block, "tool_use_id")).append(": ").append(t);
        }
      }
    }
    if (role == "user") {
      // Overwritten at each user message, so the last one remains. Content that is not an array
      // leaves the text empty and the flag false.
      view.lastUserText = std::move(text);
      view.lastUserHasText = hasText;
    }
  }
  return view;
}

// The header script is applied first and the message's script line second, so the line wins where
// both set the same value, while their tools add up. A bad body or directive in either place
// returns an error and no plan.
Result<UpstreamPlan> PlanUpstream(std::string_view body, std::string_view headerScript) {
  auto view = ReadUpstreamRequest(body);
  if (!view) return view.error();
  UpstreamPlan plan;
  plan.stream = view->stream;
  constexpr std::string_view kPrefix = "script:";
  if (headerScript.starts_with(kPrefix)) headerScript.remove_prefix(kPrefix.size());
  if (auto r = ApplyDirectives(headerScript, &plan.script); !r) return r.error();
  std::string_view text = view->lastUserText;
  plan.replyText = std::string(text);
  // A turn that only hands tool results back hears them echoed, so tests see what went up.
  if (!view->lastUserHasText) plan.replyText = view->toolResults;
  if (text.starts_with(kPrefix)) {
    std::size_t nl = text.find('\n');
    // The prefix holds no newline, so nl is at least 7 here and the subtraction cannot wrap.
    // "script:blocks=2\nhi there" applies "blocks=2" and replies "hi there"; without a newline the
    // reply remains the full message text.
    std::string_view line =
        text.substr(kPrefix.size(),
                    nl == std::string_view::npos ? std::string_view::npos : nl - kPrefix.size());
    if (auto r = ApplyDirectives(line, &plan.script); !r) return r.error();
    if (nl != std::string_view::npos) plan.replyText = std::string(text.substr(nl + 1));
  }
  // Scripted counts of zero or more win, so a test can report usage unrelated to the text.
  plan.inputTokens = plan.script.inputTokens >= 0 ? plan.script.inputTokens
                                                  : static_cast<std::int64_t>(view->inputWords);
  std::int64_t words = 0;
  for (auto w : SplitWords(plan.replyText)) words += (!w.empty() && !IsSpace(w.front())) ? 1 : 0;
  plan.outputTokens = plan.script.outputTokens >= 0 ? plan.script.outputTokens : words;
  return plan;
}

// Content order is thinking, text blocks, then tools, the same as in BuildStreamLines. Stream
// settings such as cutAfter, invalidAt and events have no effect here.
std::string BuildWholeAnswer(const UpstreamPlan& plan, std::uint64_t toolSeq) {
  json::array content;
  if (!plan.script.thinking.empty()) {
    json::object thinking{{"type", "thinking"}, {"text", plan.script.thinking}};
    if (!plan.script.signature.empty()) thinking["signature"] = plan.script.signature;
    content.push_back(std::move(thinking));
  }
  for (auto& text : SplitBlocks(plan.replyText, plan.script.blocks)) {
    content.push_back(json::object{{"type", "text"}, {"text", text}});
  }
  for (std::size_t k = 0; k < plan.script.tools.size(); ++k) {
    json::object tool = ToolBlock(plan, k, toolSeq, false);
    tool["input"] = ToolInputOf(plan.script.tools[k]);
    content.push_back(std::move(tool));
  }
  json::object message;
  message["role"] = "assistant";
  message["content"] = std::move(content);
  json::object answer;
  answer["output"] = json::object{{"message", std::move(message)}};
  answer["stopReason"] = StopReasonOf(plan);
  answer["usage"] = Usage(plan.inputTokens, plan.outputTokens);
  return json::serialize(answer);
}

// Works in two passes: first the complete, well-formed event list, then the lines, where faults
// and cuts are applied by position. Lines carry no line ending, so the caller adds it.
std::vector<StreamLine> BuildStreamLines(const UpstreamPlan& plan, std::uint64_t toolSeq) {
  struct Event {
    json::object data;
    bool isDelta = false;
  };
  std::vector<Event> events;
  {
    json::object start;
    start["type"] = "message_start";
    start["message"] = json::object{{"role", "assistant"}};
    // Output is 0 at the start; the message_delta event near the end carries the final counts.
    start["usage"] = Usage(plan.inputTokens, 0);
    events.push_back({std::move(start)});
  }
  std::int64_t index = 0;
  // Wraps the deltas in a start and a stop event under one index. index advances just here, so
  // thinking, text and tool blocks are numbered 0, 1, 2 in the order they are sent.
  auto addBlock = [&](json::object contentBlock, std::vector<json::object> deltas) {
    events.push_back({json::object{{"type", "content_block_start"},
                                   {"index", index},
                                   {"contentBlock", std::move(contentBlock)}}});
    for (auto& delta : deltas) {
      events.push_back(
          {json::object{
               {"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}},
           true});
    }
    events.push_back({json::object{{"type", "content_block_stop"}, {"index", index}}});
    ++index;
  };
  auto textDeltas = [](std::string_view type, const std::vector<std::string>& texts) {
    std::vector<json::object> deltas;
    for (const auto& t : texts) deltas.push_back(json::object{{"type", type}, {"text", t}});
    return deltas;
  };
  if (!plan.script.thinking.empty()) {
    auto deltas = textDeltas("thinking_delta", {plan.script.thinking});
    if (!plan.script.signature.empty()) {
      deltas.push_back(
          json::object{{"type", "signature_delta"}, {"signature", plan.script.signature}});
    }
    addBlock(json::object{{"type", "thinking"}, {"text", ""}}, std::move(deltas));
  }
  for (auto& text : SplitBlocks(plan.replyText, plan.script.blocks)) {
    std::vector<std::string> deltas;
    // events=3 sends the block's whole text three times, and events=0 sends no delta at all.
    // Otherwise each word is one delta, and the deltas join back to the text. The reported output
    // count does not depend on this choice.
    if (plan.script.events >= 0) {
      deltas.assign(static_cast<std::size_t>(plan.script.events), text);
    } else {
      for (auto w : SplitWords(text)) deltas.emplace_back(w);
    }
    addBlock(json::object{{"type", "text"}, {"text", ""}}, textDeltas("text_delta", deltas));
  }
  for (std::size_t k = 0; k < plan.script.tools.size(); ++k) {
    json::object block = ToolBlock(plan, k, toolSeq, true);
    json::value input = ToolInputOf(plan.script.tools[k]);
    // Either the start event carries the whole input and no delta follows, or the serialized input
    // arrives as text fragments.
    if (plan.script.wholeInput) {
      block["input"] = std::move(input);
      addBlock(std::move(block), {});
    } else {
      addBlock(std::move(block),
               textDeltas("input_json_delta", SplitInHalves(json::serialize(input))));
    }
  }
  events.push_back({json::object{{"type", "message_delta"},
                                 {"stopReason", StopReasonOf(plan)},
                                 {"usage", Usage(plan.inputTokens, plan.outputTokens)}}});
  if (!plan.script.noStop) events.push_back({json::object{{"type", "message_stop"}}});

  const UpstreamScript& s = plan.script;
  std::vector<StreamLine> lines;
  auto faultsAt = [&](int position) {
    // JSON broken off on purpose. Fault lines do not raise sent, so they never shift the positions
    // of other faults or of the cut.
    if (s.invalidAt == position) lines.push_back({"data: {\"type\":\"content_block_delta\",oops"});
    if (s.longLine > 0 && s.longAt == position) {
      // Valid JSON of an ignored event type, so only the line length can make a reader fail.
      std::string line = "data: {\"type\":\"ping\",\"pad\":\"";
      constexpr std::size_t kTail = 2;  // closing "}
      // longLine is the length of the whole line: the opening is 28 bytes and the closing 2, so
      // long=100 pads with 70. A length of 30 or less gets no padding and still gives a 30-byte
      // line.
      std::size_t pad = s.longLine > line.size() + kTail ? s.longLine - line.size() - kTail : 0;
      line.append(pad, 'x').append("\"}");
      lines.push_back({std::move(line)});
    }
  };
  int sent = 0;
  for (auto& e : events) {
    // Runs before the cut check, so "invalid=3 cut=3" sends three events and then ends on the
    // malformed line.
    faultsAt(sent);
    if (s.cutAfter == sent) return lines;
    lines.push_back({"data: " + json::serialize(e.data), e.isDelta});
    ++sent;
  }
  // Covers a fault placed after the last event, which comes before [DONE]. Positions beyond that
  // produce nothing.
  faultsAt(sent);
  // A cut at or past the event count still drops [DONE]. A one-word reply in one block makes six
  // events, so cut=6 sends all six and stops.
  if (s.cutAfter >= sent) return lines;
  if (!s.noDone) lines.push_back({"data: [DONE]"});
  return lines;
}

// A scripted body is returned as it stands, JSON or not, and wins over the message. With neither,
// status 429 gives {"message":"fake status 429"}.
std::string BuildErrorBody(const UpstreamScript& script) {
  if (!script.errorBody.empty()) return script.errorBody;
  std::string message =
      script.message.empty() ? "fake status " + std::to_string(script.status) : script.message;
  return json::serialize(json::object{{"message", message}});
}

}  // namespace zg::fake
