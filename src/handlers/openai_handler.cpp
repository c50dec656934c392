#include "handlers/openai_handler.h"

#include <boost/beast/http/field.hpp>

#include "convert/openai.h"
#include "handlers/chat_pipeline.h"
#include "handlers/model_list.h"
#include "wire/codec.h"
#include "wire/json.h"

namespace zg::handlers {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

struct OpenAIDialect {
  using Request = wire::OpenAIChatRequest;
  using StreamConverter = convert::OpenAIStreamConverter;
  using Event = wire::OpenAIChatResponse;
  using Echo = NoEcho;
  static constexpr TypedErrorWriter FailAs = writeErrorOfType;
  static constexpr std::string_view kNotFoundType = "invalid_request_error";
  static constexpr ErrorWriter Fail = writeError;
  static constexpr std::string_view kEnd = "data: [DONE]\n\n";
  // A line that starts with a colon is a comment in server-sent events: it keeps the connection
  // busy and clients drop it.
  static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

  static std::string_view Check(const Request& req) {
    if (req.Model.empty()) return "model is required";
    return {};
  }
  static NoEcho EchoOf(const Request&) { return {}; }
  static SessionHint HintOf(const Request& req) { return {"prompt_cache_key", req.PromptCacheKey}; }
  // Converted once, after which only the request's Model and Stream are read: its texts move.
  static Result<wire::ZeltoRequest> ToZelto(Request& req, std::string_view resolved) {
    return convert::OpenAIToZelto(std::move(req), resolved);
  }
  // Written out at once: one record per thread serves every answer on it.
  static const wire::OpenAIChatResponse& Whole(wire::ZeltoResponse& resp, std::string_view model,
                                               std::string_view requestID, NoEcho) {
    thread_local wire::OpenAIChatResponse answer;
    convert::ZeltoToOpenAI(std::move(resp), model, requestID, convert::UnixNow(), answer);
    return answer;
  }
  static void Frame(const Event& chunk, std::string& out) {
    out.append("data: ");
    wire::Write(chunk, out);
    out.append("\n\n");
  }
  // A stream cut short must not look whole: an error chunk instead of the end marker.
  static void FrameError(const Error& err, std::string& out) {
    out.append(R"(data: {"error":{"message":)");
    wire::WriteJSONString(err.text, out);
    out.append(R"(,"type":"api_error"}})"
               "\n\n");
  }
};

}  // namespace

asio::awaitable<void> OpenAIHandler::ChatCompletions(server::Request& r,
                                                     server::Response& w) const {
  // Not a coroutine itself: it passes on the pipeline's awaitable, so both references must stay
  // valid until that has finished.
  return ServeChat<OpenAIDialect>(svcCtx, r, w);
}

asio::awaitable<void> OpenAIHandler::Models(server::Request& r, server::Response& w) const {
  auto models = svcCtx.LiveFor(w).Resolver->ListModelInfo();
  // Anthropic's libraries send their version header on every call and read their own list shape.
  std::string body = r.HasHeader("anthropic-version") ? AnthropicModelListBody(models)
                                                      : OpenAIModelListBody(models);
  w.SetHeader(http::field::content_type, "application/json");
  w.WriteHeader(200);
  w.Write(body);
  co_return;
}

}  // namespace zg::handlers
