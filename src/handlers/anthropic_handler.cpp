#include "handlers/anthropic_handler.h"

#include <boost/beast/http/field.hpp>

#include "convert/anthropic.h"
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
    writeAnthropicError(w, 502, "Zelto API error: " + resp.error().text);
    co_return;
  }
  writeRecord(w, convert::ZeltoToAnthropic(*resp, model, generateRequestID()));
}

asio::awaitable<void> handleStream(ServiceContext& ctx, server::Response& w, std::string token,
                                   wire::ZeltoRequest zreq, std::string model) {
  auto stream = co_await ctx.ZeltoClient->StreamMessage(token, zreq);
  if (!stream) {
    writeAnthropicError(w, 502, "Zelto stream error: " + stream.error().text);
    co_return;
  }
  setStreamHeaders(w);
  const std::string requestID = generateRequestID();
  bool started = false;
  int64_t blockIndex = 0;
  std::string data;
  // Read to the end even when the client left: the upstream exchange is not tied to it.
  while (auto event = co_await stream->Next()) {
    auto out = convert::ZeltoStreamToAnthropic(*event, model, requestID, blockIndex);
    if (!out) continue;
    data.clear();
    wire::Write(*out, data);
    co_await writeSSE(w, out->Type, data);
    if (out->Type == "content_block_start") started = true;
    if (out->Type == "content_block_stop") ++blockIndex;
  }
  if (auto err = stream->Err()) {
    data = R"({"type":"error","error":{"type":"api_error","message":)";
    wire::WriteJSONString(err->text, data);
    data.append("}}");
    co_await writeSSE(w, "error", data);
  } else if (started) {
    // The client libraries read an event's type from its data, so the closing event names it.
    co_await writeSSE(w, "message_stop", R"({"type":"message_stop"})");
  }
}

}  // namespace

asio::awaitable<void> AnthropicHandler::Messages(server::Request& r, server::Response& w) const {
  auto req = co_await readRequest<wire::AnthropicRequest>(r, w, writeAnthropicError);
  if (!req) co_return;
  if (req->Model.empty()) {
    writeAnthropicError(w, 400, "model is required");
    co_return;
  }
  if (req->MaxTokens == 0) {
    writeAnthropicError(w, 400, "max_tokens is required");
    co_return;
  }
  auto resolution = svcCtx.Resolver->Resolve(req->Model);
  // The lease is given back when this frame ends, on every way out.
  auto account = co_await leaseAccount(svcCtx, r, w, writeAnthropicError);
  if (!account) co_return;
  auto zreq = convert::AnthropicToZelto(*req, resolution.InternalID);
  if (!zreq) {
    writeAnthropicError(w, 400, "Conversion error: " + zreq.error().text);
    co_return;
  }
  if (req->Stream) {
    co_await handleStream(svcCtx, w, account->token, std::move(*zreq), req->Model);
  } else {
    co_await handleNonStream(svcCtx, w, account->token, std::move(*zreq), req->Model);
  }
}

}  // namespace zg::handlers
