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
  writeRecord(w, convert::ZeltoToOpenAI(*resp, model, generateRequestID()));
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
  auto req = co_await readRequest<wire::OpenAIChatRequest>(r, w, writeError);
  if (!req) co_return;
  if (req->Model.empty()) {
    writeError(w, 400, "model is required");
    co_return;
  }
  auto resolution = svcCtx.Resolver->Resolve(req->Model);
  // The lease is given back when this frame ends, on every way out.
  auto account = co_await leaseAccount(svcCtx, r, w, writeError);
  if (!account) co_return;
  auto zreq = convert::OpenAIToZelto(*req, resolution.InternalID);
  if (!zreq) {
    writeError(w, 400, "Conversion error: " + zreq.error().text);
    co_return;
  }
  if (req->Stream) {
    co_await handleStream(svcCtx, w, account->token, std::move(*zreq), req->Model);
  } else {
    co_await handleNonStream(svcCtx, w, account->token, std::move(*zreq), req->Model);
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
