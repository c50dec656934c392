#include "handlers/anthropic_handler.h"

#include <boost/beast/http/field.hpp>

#include "convert/anthropic.h"
#include "handlers/chat_pipeline.h"
#include "handlers/token_count.h"
#include "wire/codec.h"
#include "wire/json.h"

namespace zg::handlers {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

struct AnthropicDialect {
  using Request = wire::AnthropicRequest;
  using StreamConverter = convert::AnthropicStreamConverter;
  using Event = wire::AnthropicStreamEvent;
  using Echo = NoEcho;
  static constexpr TypedErrorWriter FailAs = writeAnthropicErrorOfType;
  static constexpr std::string_view kNotFoundType = "not_found_error";
  static constexpr ErrorWriter Fail = writeAnthropicError;
  static constexpr std::string_view kEnd = "";
  // A complete event with its closing blank line, because relayStream flushes it as it stands,
  // possibly before the converter's first event.
  static constexpr std::string_view kKeepAlive = "event: ping\ndata: {\"type\":\"ping\"}\n\n";

  static constexpr std::string_view kCountHead = R"({"input_tokens":)";

  static std::string_view Check(const Request& req) {
    if (req.Model.empty()) return "model is required";
    if (req.MaxTokens == 0) return "max_tokens is required";
    return {};
  }
  static std::string_view CheckCount(const Request& req) {
    return req.Model.empty() ? "model is required" : "";
  }
  static NoEcho EchoOf(const Request&) { return {}; }
  static SessionHint HintOf(const Request& req) {
    return {"metadata.user_id", req.Metadata ? std::string_view(req.Metadata->UserID) : ""};
  }
  // Converted once, after which only the request's Model and Stream are read: its texts move.
  static Result<wire::ZeltoRequest> ToZelto(Request& req, std::string_view resolved) {
    return convert::AnthropicToZelto(std::move(req), resolved);
  }
  // Written out at once: one record per thread serves every answer on it.
  static const wire::AnthropicResponse& Whole(wire::ZeltoResponse& resp, std::string_view model,
                                              std::string_view requestID, NoEcho) {
    thread_local wire::AnthropicResponse answer;
    convert::ZeltoToAnthropic(std::move(resp), model, requestID, answer);
    return answer;
  }
  static void Frame(const Event& e, std::string& out) { frameNamedEvent(e, out); }
  static void FrameError(const Error& err, std::string& out) {
    out.append(
        "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":");
    wire::WriteJSONString(err.text, out);
    out.append("}}\n\n");
  }
};

}  // namespace

asio::awaitable<void> AnthropicHandler::Messages(server::Request& r, server::Response& w) const {
  return ServeChat<AnthropicDialect>(svcCtx, r, w);
}

asio::awaitable<void> AnthropicHandler::CountTokens(server::Request& r, server::Response& w) const {
  return ServeTokenCount<AnthropicDialect>(svcCtx, r, w);
}

}  // namespace zg::handlers
