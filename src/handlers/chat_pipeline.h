// The one road of a chat request, shared by both dialects: read and check the request, resolve
// the model, lease an account with its token, convert, call the upstream, and answer whole or as
// a stream. What differs by dialect lives in its traits (anthropic_handler.cpp,
// openai_handler.cpp):
//
//   using Request;                      the request record, with Model and Stream
//   static constexpr ErrorWriter Fail;  the dialect's error answer
//   static std::string_view Check(const Request&);     a 400 message, or empty when acceptable
//   static Result<wire::ZeltoRequest> ToZelto(const Request&, std::string_view resolvedModel);
//   static auto Whole(const wire::ZeltoResponse&, std::string_view model, std::string_view id);
//   using StreamConverter;              Convert(event, events) and Finish(events)
//   using Event;                        what the converter yields
//   static void Frame(const Event&, std::string& out);      one event on the wire
//   static void FrameError(const Error&, std::string& out);  the end of a broken stream
//   static constexpr std::string_view kEnd;        after the closing events of a whole stream
//   static constexpr std::string_view kKeepAlive;  written after a silence
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/helpers.h"
#include "upstream/zelto_client.h"

namespace zg::handlers {

namespace detail {

template <class D>
boost::asio::awaitable<void> answerWhole(ServiceContext& ctx, server::Response& w,
                                         std::string token, wire::ZeltoRequest zreq,
                                         std::string model, std::string proxyURL) {
  auto resp = co_await ctx.Zelto().SendMessage(std::move(token), zreq, proxyURL);
  if (!resp) {
    D::Fail(w, 502, "Zelto API error: " + resp.error().text);
    co_return;
  }
  writeRecord(w, D::Whole(*resp, model, generateRequestID()));
}

template <class D>
boost::asio::awaitable<void> relayStream(ServiceContext& ctx, server::Response& w,
                                         std::string token, wire::ZeltoRequest zreq,
                                         std::string model, std::string proxyURL) {
  using Clock = std::chrono::steady_clock;
  auto stream = co_await ctx.Zelto().StreamMessage(std::move(token), zreq, proxyURL);
  if (!stream) {
    D::Fail(w, 502, "Zelto stream error: " + stream.error().text);
    co_return;
  }
  setStreamHeaders(w);
  typename D::StreamConverter converter(std::move(model), generateRequestID());
  const Clock::duration keepAlive = KeepAliveInterval(ctx);
  std::vector<typename D::Event> events;
  std::string frame;
  Clock::time_point lastWrite = Clock::now();
  // Read to the end even when the client left: the upstream exchange is not tied to it.
  for (;;) {
    Clock::duration wait = Clock::duration::zero();  // no limit
    if (keepAlive > Clock::duration::zero()) {
      wait = keepAlive - (Clock::now() - lastWrite);
      if (wait <= Clock::duration::zero()) {
        // Proxies between the client and us cut connections that stay silent for long.
        w.Write(D::kKeepAlive);
        co_await w.Flush();
        lastWrite = Clock::now();
        continue;
      }
    }
    auto polled = co_await stream->NextWithin(wait);
    if (polled.idle) continue;
    if (!polled.event) break;
    events.clear();
    converter.Convert(*polled.event, events);
    if (events.empty()) continue;
    frame.clear();
    for (const auto& e : events) D::Frame(e, frame);
    w.Write(frame);
    co_await w.Flush();
    lastWrite = Clock::now();
  }
  frame.clear();
  if (auto err = stream->Err()) {
    D::FrameError(*err, frame);
  } else {
    events.clear();
    converter.Finish(events);
    for (const auto& e : events) D::Frame(e, frame);
    frame.append(D::kEnd);
  }
  if (frame.empty()) co_return;
  w.Write(frame);
  co_await w.Flush();
}

}  // namespace detail

template <class D>
boost::asio::awaitable<void> ServeChat(ServiceContext& ctx, server::Request& r,
                                       server::Response& w) {
  auto req = co_await readRequest<typename D::Request>(r, w, D::Fail);
  if (!req) co_return;
  if (std::string_view problem = D::Check(*req); !problem.empty()) {
    D::Fail(w, 400, problem);
    co_return;
  }
  auto resolution = ctx.Resolver->Resolve(req->Model);
  // The lease is given back when this frame ends, on every way out.
  auto account = co_await leaseAccount(ctx, r, w, D::Fail);
  if (!account) co_return;
  auto zreq = D::ToZelto(*req, resolution.InternalID);
  if (!zreq) {
    D::Fail(w, 400, "Conversion error: " + zreq.error().text);
    co_return;
  }
  // The client's record is spent: let it go before the upstream request is written out, so a
  // large request is not held twice while it is sent.
  const bool stream = req->Stream;
  std::string model = std::move(req->Model);
  req.reset();
  if (stream) {
    co_await detail::relayStream<D>(ctx, w, account->token, std::move(*zreq), std::move(model),
                                    account->lease.ProxyURL);
  } else {
    co_await detail::answerWhole<D>(ctx, w, account->token, std::move(*zreq), std::move(model),
                                    account->lease.ProxyURL);
  }
}

}  // namespace zg::handlers
