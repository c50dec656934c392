#include "handlers/openai_handler.h"

#include <boost/beast/http/field.hpp>

#include "convert/openai.h"
#include "handlers/helpers.h"
#include "wire/codec.h"
#include "wire/json.h"

namespace zg::handlers {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

asio::awaitable<void> handleNonStream(ServiceContext& ctx, server::Response& w, std::string token,
                                      wire::ZeltoRequest zreq, std::string model) {
  auto resp = co_await ctx.ZeltoClient->SendMessage(token, zreq);
  if (!resp) {
    writeError(w, 502, "Zelto API error: " + resp.error().text);
    co_return;
  }
  auto answer = convert::ZeltoToOpenAI(*resp, model, generateRequestID());
  std::string body;
  wire::Write(answer, body);
  body.push_back('\n');
  w.SetHeader(http::field::content_type, "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

asio::awaitable<void> handleStream(ServiceContext& ctx, server::Response& w, std::string token,
                                   wire::ZeltoRequest zreq, std::string model) {
  auto stream = co_await ctx.ZeltoClient->StreamMessage(token, zreq);
  if (!stream) {
    writeError(w, 502, "Zelto stream error: " + stream.error().text);
    co_return;
  }
  setStreamHeaders(w);
  const std::string requestID = generateRequestID();
  bool first = true;
  std::string frame;
  // Read to the end even when the client left: the upstream exchange is not tied to it.
  while (auto event = co_await stream->Next()) {
    auto chunk = convert::ZeltoStreamToOpenAI(*event, model, requestID);
    if (!chunk.Choices || chunk.Choices->empty()) continue;
    if (first) {
      // Client libraries assemble the message from the chunks and need its role once.
      auto& delta = (*chunk.Choices)[0].Delta;
      if (!delta) delta.emplace();
      delta->Role = "assistant";
      first = false;
    }
    frame.assign("data: ");
    wire::Write(chunk, frame);
    frame.append("\n\n");
    w.Write(frame);
    co_await w.Flush();
  }
  if (auto err = stream->Err()) {
    // A stream cut short must not look whole: an error chunk instead of the end marker.
    frame.assign(R"(data: {"error":{"message":)");
    wire::WriteJSONString(err->text, frame);
    frame.append(R"(,"type":"api_error"}})"
                 "\n\n");
    w.Write(frame);
    co_await w.Flush();
    co_return;
  }
  w.Write("data: [DONE]\n\n");
  co_await w.Flush();
}

}  // namespace

asio::awaitable<void> OpenAIHandler::ChatCompletions(server::Request& r,
                                                     server::Response& w) const {
  auto body = co_await r.ReadBody();
  if (!body) {
    writeError(w, 400, "Failed to read request body");
    co_return;
  }
  auto req = wire::Decode<wire::OpenAIChatRequest>(*body);
  if (!req) {
    writeError(w, 400, "Invalid JSON: " + req.error().text);
    co_return;
  }
  if (req->Model.empty()) {
    writeError(w, 400, "model is required");
    co_return;
  }
  auto resolution = svcCtx.Resolver->Resolve(req->Model);
  auto lease = svcCtx.Pool->AcquireLease(sessionIDFor(r));
  if (!lease) {
    writeError(w, 503, lease.error().Message);
    co_return;
  }
  // The lease is given back when this frame ends, on every way out.
  auto token = co_await lease->Auth->GetAccessToken();
  if (!token) {
    writeError(w, 500, "Authentication failed: " + token.error().text);
    co_return;
  }
  auto zreq = convert::OpenAIToZelto(*req, resolution.InternalID);
  if (!zreq) {
    writeError(w, 400, "Conversion error: " + zreq.error().text);
    co_return;
  }
  if (req->Stream) {
    co_await handleStream(svcCtx, w, std::move(*token), std::move(*zreq), req->Model);
  } else {
    co_await handleNonStream(svcCtx, w, std::move(*token), std::move(*zreq), req->Model);
  }
}

asio::awaitable<void> OpenAIHandler::Models(server::Request&, server::Response& w) const {
  std::string body = R"({"data":[)";
  bool firstEntry = true;
  for (const auto& id : svcCtx.Resolver->ListModels()) {
    if (!firstEntry) body.push_back(',');
    firstEntry = false;
    body.append(R"({"id":)");
    wire::WriteJSONString(id, body);
    body.append(R"(,"object":"model","created":1700000000,"owned_by":"zelto"})");
  }
  body.append("],\"object\":\"list\"}\n");
  w.SetHeader(http::field::content_type, "application/json");
  w.WriteHeader(200);
  w.Write(body);
  co_return;
}

}  // namespace zg::handlers
