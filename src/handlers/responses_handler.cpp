#include "handlers/responses_handler.h"

#include <boost/beast/http/field.hpp>

#include "convert/responses.h"
#include "handlers/chat_pipeline.h"
#include "handlers/token_count.h"
#include "wire/codec.h"
#include "wire/json.h"

namespace zg::handlers {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Statuses without a case of their own split at 500: 503 gives api_error, 404 gives
// invalid_request_error.
std::string_view errorType(int status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 429:
      return "rate_limit_error";
    default:
      return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

struct ResponsesDialect {
  using Request = wire::ResponsesRequest;
  using Echo = convert::ResponsesEcho;
  using StreamConverter = convert::ResponsesStreamConverter;
  using Event = wire::ResponsesStreamEvent;
  static constexpr ErrorWriter Fail = writeResponsesError;
  static constexpr TypedErrorWriter FailAs = writeResponsesErrorOfType;
  static constexpr std::string_view kNotFoundType = "invalid_request_error";
  static constexpr std::string_view kEnd = "";  // response.completed closes the stream
  static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

  static constexpr std::string_view kCountHead =
      R"({"object":"response.input_tokens","input_tokens":)";

  static std::string_view Check(const Request& req) {
    if (req.Model.empty()) return "model is required";
    return convert::CheckResponsesRequest(req);
  }
  // The model is optional here, as it is for the official endpoint.
  static std::string_view CheckCount(const Request& req) {
    return convert::CheckResponsesRequest(req);
  }
  static Echo EchoOf(const Request& req) { return convert::EchoOf(req); }
  static SessionHint HintOf(const Request& req) { return {"prompt_cache_key", req.PromptCacheKey}; }
  static Result<wire::ZeltoRequest> ToZelto(const Request& req, std::string_view resolved) {
    return convert::ResponsesToZelto(req, resolved);
  }
  static wire::ResponsesResponse Whole(const wire::ZeltoResponse& resp, std::string_view model,
                                       std::string_view requestID, const Echo& echo) {
    return convert::ZeltoToResponses(resp, model, requestID, echo);
  }
  static void Frame(const Event& e, std::string& out) { frameNamedEvent(e, out); }
  // A stream that broke before its first event: the error event of this dialect.
  static void FrameError(const Error& err, std::string& out) {
    out.append(
        "event: error\ndata: "
        R"({"type":"error","sequence_number":0,"code":"server_error","message":)");
    wire::WriteJSONString(err.text, out);
    out.append(R"(,"param":null})"
               "\n\n");
  }
};

}  // namespace

void writeResponsesError(server::Response& w, int status, std::string_view message) {
  writeResponsesErrorOfType(w, status, errorType(status), message);
}

void writeResponsesErrorOfType(server::Response& w, int status, std::string_view type,
                               std::string_view message) {
  w.Record().error = message;
  std::string body = R"({"error":{"message":)";
  wire::WriteJSONString(message, body);
  // Unlike the message, the type goes between the quotes unescaped, so callers must pass text that
  // needs no JSON escaping.
  body.append(R"(,"type":")")
      .append(type)
      .append(R"(","param":null,"code":null}})"
              "\n");
  w.SetHeader(http::field::content_type, "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

asio::awaitable<void> ResponsesHandler::Create(server::Request& r, server::Response& w) const {
  return ServeChat<ResponsesDialect>(svcCtx, r, w);
}

asio::awaitable<void> ResponsesHandler::InputTokens(server::Request& r, server::Response& w) const {
  return ServeTokenCount<ResponsesDialect>(svcCtx, r, w);
}

}  // namespace zg::handlers
