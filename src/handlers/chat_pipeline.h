// The one road of a chat request, shared by every client dialect: read and check the request,
// resolve the model, lease an account with its token, convert, call the upstream, and answer whole
// or as a stream; when the exchange fails before anything reached the client, again on another
// account. What differs by dialect lives in its traits (anthropic_handler.cpp, openai_handler.cpp,
// responses_handler.cpp):
//
//   using Request;                      the request record, with Model and Stream
//   using Echo;                         what the answer repeats of the request (NoEcho if nothing)
//   static constexpr ErrorWriter Fail;  the dialect's error answer
//   static constexpr TypedErrorWriter FailAs;       the same with a given error type
//   static constexpr std::string_view kNotFoundType;  the error type of a 404
//   static std::string_view Check(const Request&);     a 400 message, or empty when acceptable
//   static Echo EchoOf(const Request&);
//   static SessionHint HintOf(const Request&);         the conversation the body names, if any
//   static Result<wire::ZeltoRequest> ToZelto(Request&, std::string_view resolvedModel);
//                                       may take the request's texts: called once, and only
//                                       Model, Stream and what EchoOf reads are used after it
//   static auto Whole(wire::ZeltoResponse&, std::string_view model, std::string_view id,
//                     const Echo&);      the answer record, or a reference to one kept per
//                                       thread (it is written out at once); may take the
//                                       answer's texts
//   using StreamConverter;              made from (model, id) or (model, id, echo); Convert(event,
//                                       events), Finish(events), and optionally Fail(message,
//                                       events) for the end of a stream that broke after it began
//   using Event;                        what the converter yields
//   static void Frame(const Event&, std::string& out);      one event on the wire
//   static void FrameError(const Error&, std::string& out);  the end of a broken stream
//   static constexpr std::string_view kEnd;        after the closing events of a whole stream
//   static constexpr std::string_view kKeepAlive;  written after a silence
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "convert/token_estimate.h"
#include "guards/apikey.h"
#include "handlers/helpers.h"
#include "observe/metrics.h"
#include "server/server.h"
#include "upstream/zelto_client.h"

namespace zg::handlers {

// The Echo of a dialect whose answers repeat nothing of the request.
struct NoEcho {};

namespace detail {

template <class D>
typename D::StreamConverter newConverter(std::string model, std::string id,
                                         const typename D::Echo& echo) {
  if constexpr (std::is_same_v<typename D::Echo, NoEcho>) {
    return typename D::StreamConverter(std::move(model), std::move(id));
  } else {
    return typename D::StreamConverter(std::move(model), std::move(id), echo);
  }
}

// An exchange that ended before anything was written to the client: the failure, and how it is
// answered when no other account takes the request.
struct Unanswered {
  Error error;
  enum class Form {
    kAuth,          // the token exchange failed: 500 "Authentication failed: ..."
    kWhole,         // 502 "Zelto API error: ..."
    kStreamStart,   // 502 "Zelto stream error: ..."
    kStreamBroken,  // a stream that broke before its first event: its error ending
  } form;
};

// Whether another account may do better: its kind says (common/failure.h).
inline bool worthAnotherAccount(const Unanswered& u) {
  return MeaningOf(u.error.kind).anotherAccount;
}

// How an upstream exchange ended, for the metrics; `failure` is null when it went well.
inline observe::UpstreamOutcome upstreamOutcome(const Error* failure) {
  return failure == nullptr ? observe::UpstreamOutcome::kOk : MeaningOf(failure->kind).outcome;
}

// Counts a stream being relayed for as long as it lives.
struct OpenStreamMark {
  OpenStreamMark() { observe::Local().openStreams.Add(1); }
  ~OpenStreamMark() { observe::Local().openStreams.Add(-1); }
  OpenStreamMark(const OpenStreamMark&) = delete;
  OpenStreamMark& operator=(const OpenStreamMark&) = delete;
};

// What the tries of one request met: whether every one was limited (429), and the soonest time
// after which one of them takes requests again.
struct TriesSeen {
  bool allRateLimited = true;
  double soonestRetrySeconds = -1;

  void Add(const Error& e) {
    if (MeaningOf(e.kind).answer != Answer::kRateLimited) {
      allRateLimited = false;
      return;
    }
    // An account limited without a Retry-After cools down for a minute.
    double after = e.retryAfterSeconds >= 0 ? e.retryAfterSeconds : 60;
    if (soonestRetrySeconds < 0 || after < soonestRetrySeconds) soonestRetrySeconds = after;
  }
};

template <class D>
void answerUnanswered(server::Response& w, const Unanswered& u, const TriesSeen& seen) {
  w.Record().error = u.error.text;  // the answers below say it again, with their prefix
  const Answer answer = MeaningOf(u.error.kind).answer;
  if (answer == Answer::kStoreUnavailable) {
    // Whichever step met it: the store is back within a second or two, for every account.
    w.SetHeader(boost::beast::http::field::retry_after, "1");
    w.Record().unavailable = observe::Unavailable::kStore;
    D::Fail(w, 503, pool::kStoreUnavailableMessage);
    return;
  }
  switch (u.form) {
    case Unanswered::Form::kAuth:
      D::Fail(w, 500, "Authentication failed: " + u.error.text);
      return;
    case Unanswered::Form::kWhole:
    case Unanswered::Form::kStreamStart: {
      std::string message =
          u.form == Unanswered::Form::kWhole ? "Zelto API error: " : "Zelto stream error: ";
      message.append(u.error.text);
      if (answer == Answer::kUpstreamStatus) {
        // The upstream blamed the request itself: the client gets that status, not a 502 that
        // its library would retry.
        int status = u.error.status;
        D::FailAs(w, status, status == 404 ? D::kNotFoundType : "invalid_request_error", message);
      } else if (seen.allRateLimited && seen.soonestRetrySeconds >= 0) {
        w.SetHeader(boost::beast::http::field::retry_after,
                    RetryAfterValue(seen.soonestRetrySeconds));
        D::FailAs(w, 429, "rate_limit_error", message);
      } else {
        D::Fail(w, 502, message);
      }
      return;
    }
    case Unanswered::Form::kStreamBroken: {
      setStreamHeaders(w);
      std::string frame;
      D::FrameError(u.error, frame);
      w.Write(frame);
      return;
    }
  }
}

// One whole exchange: the answer is written, or nothing is and the failure comes back.
template <class D>
boost::asio::awaitable<std::optional<Unanswered>> answerWhole(
    ServiceContext& ctx, server::Response& w, std::string_view token, wire::ZeltoRequest& zreq,
    const std::string& model, const typename D::Echo& echo, std::string_view proxyURL) {
  auto resp = co_await ctx.Zelto().SendMessage(token, zreq, proxyURL);
  if (!resp) {
    std::optional<Unanswered> failed(Unanswered{resp.error(), Unanswered::Form::kWhole});
    co_return failed;
  }
  w.Record().inputTokens = resp->Usage.InputTokens;
  w.Record().outputTokens = resp->Usage.OutputTokens;
  writeRecord(w, D::Whole(*resp, model, server::NewRequestID(), echo));
  co_return std::nullopt;
}

// One streamed exchange. Once anything reached the client the stream is answered to its end,
// with its error ending if it breaks; a stream that fails before that comes back unanswered.
// `outcome` receives the error that ended an answered stream, if any.
template <class D>
boost::asio::awaitable<std::optional<Unanswered>> relayStream(
    ServiceContext& ctx, server::Response& w, std::string_view token, wire::ZeltoRequest& zreq,
    const std::string& model, const typename D::Echo& echo, std::string_view proxyURL,
    std::optional<Error>& outcome) {
  using Clock = std::chrono::steady_clock;
  auto stream = co_await ctx.Zelto().StreamMessage(token, zreq, proxyURL);
  if (!stream) {
    std::optional<Unanswered> failed(Unanswered{stream.error(), Unanswered::Form::kStreamStart});
    co_return failed;
  }
  const OpenStreamMark relaying;
  observe::RequestRecord& record = w.Record();
  auto converter = newConverter<D>(model, server::NewRequestID(), echo);
  const Clock::duration keepAlive = KeepAliveInterval(ctx.LiveFor(w));
  std::string frame;
  frame.reserve(512);  // the largest events of a stream, kept: it grew to about as much in steps
  // Each event is framed as the converter hands it on: it is valid only for that call.
  auto framed = [&frame](const typename D::Event& e) { D::Frame(e, frame); };
  bool started = false;  // headers and something after them went to the client
  Clock::time_point lastWrite = Clock::now();
  // Read to the end even when the client left: the upstream exchange is not tied to it.
  for (;;) {
    Clock::duration wait = Clock::duration::zero();  // no limit
    if (keepAlive > Clock::duration::zero()) {
      wait = keepAlive - (Clock::now() - lastWrite);
      if (wait <= Clock::duration::zero()) {
        // Proxies between the client and us cut connections that stay silent for long.
        if (!started) setStreamHeaders(w);
        started = true;
        if (!w.TryFlush(D::kKeepAlive)) co_await w.Flush(D::kKeepAlive);
        lastWrite = Clock::now();
        continue;
      }
    }
    auto polled = co_await stream->NextWithin(wait);
    if (polled.idle) continue;
    if (!polled.event) break;
    if (const auto& usage = polled.event->Usage) {
      // The input count comes with the start, the output count grows to the last delta.
      if (usage->InputTokens != 0) record.inputTokens = usage->InputTokens;
      record.outputTokens = usage->OutputTokens;
    }
    frame.clear();
    converter.Convert(*polled.event, framed);
    if (frame.empty()) continue;
    if (!started) setStreamHeaders(w);
    started = true;
    // The frame keeps its storage for the next event; a coroutine only when the socket is full.
    if (!w.TryFlush(frame)) co_await w.Flush(frame);
    lastWrite = Clock::now();
  }
  frame.clear();
  if (auto err = stream->Err()) {
    if (!started) {
      std::optional<Unanswered> failed(Unanswered{*err, Unanswered::Form::kStreamBroken});
      co_return failed;
    }
    outcome = *err;
    if constexpr (requires { converter.Fail(err->text, framed); }) {
      converter.Fail(err->text, framed);
    } else {
      D::FrameError(*err, frame);
    }
  } else {
    converter.Finish(framed);
    frame.append(D::kEnd);
  }
  if (!started) setStreamHeaders(w);
  if (frame.empty()) co_return std::nullopt;
  w.Write(frame);
  // Once streaming, the last events go out with the end of the chunks, in one write, when the
  // request is done (its lease given back).
  if (!started && !w.TryFlush()) co_await w.Flush();
  co_return std::nullopt;
}

// One account's try: its access token, the exchange, and once more with a fresh token when the
// upstream refused the cached one. Reports the account's health on its lease.
template <class D>
boost::asio::awaitable<std::optional<Unanswered>> tryAccount(
    ServiceContext& ctx, server::Response& w, pool::AccountLease& lease, bool stream,
    wire::ZeltoRequest& zreq, const std::string& model, const typename D::Echo& echo) {
  w.Record().account = lease.AccountID;
  std::optional<Unanswered> failed;
  for (int round = 0; round < 2; ++round) {
    // A fresh cached token comes without a coroutine; only an exchange for a new one waits.
    Result<std::string> token = std::string();
    if (std::optional<std::string> fresh = lease.Auth->FreshAccessToken()) {
      token = std::move(*fresh);
    } else {
      token = co_await lease.Auth->GetAccessToken();
    }
    if (!token) {
      lease.Failed(token.error());
      if (pool::HealthOf(token.error()) == Health::kDisable) co_await lease.StoreDisabled();
      failed = Unanswered{token.error(), Unanswered::Form::kAuth};
      co_return failed;
    }
    std::optional<Error> outcome;
    // One exchange, whole or streamed as asked; the account's own proxy, if it has one, carries
    // it.
    if (stream) {
      failed = co_await relayStream<D>(ctx, w, *token, zreq, model, echo, lease.ProxyURL, outcome);
    } else {
      failed = co_await answerWhole<D>(ctx, w, *token, zreq, model, echo, lease.ProxyURL);
    }
    const Error* failure = failed ? &failed->error : outcome ? &*outcome : nullptr;
    observe::CountUpstream(upstreamOutcome(failure));
    if (outcome) w.Record().error = outcome->text;
    if (!failed) {
      if (outcome) {
        lease.Failed(*outcome);
      } else {
        lease.Succeeded();
      }
      co_return failed;
    }
    if (round == 0 && MeaningOf(failed->error.kind).freshToken) {
      // A token revoked or expired early upstream: one exchange for a new one before this
      // counts against the account.
      co_await lease.Auth->Invalidate(std::move(*token));
      continue;
    }
    break;
  }
  lease.Failed(failed->error);
  co_return failed;
}

// Who a chat request is counted for: the managed key that opened it, a configured key's label,
// or anyone (keys::kAnonymousKey) where the routes are open.
struct Requester {
  std::shared_ptr<const keys::KeyRecord> managed;  // with its limits to enforce, when any
  std::string id;                                  // the usage's key
};

// The managed key is the one the API-key guard found (its secret hashed once per request), or
// looked up where no guard found one.
inline Requester requesterOf(ServiceContext& ctx, const LiveSettings& live,
                             const server::Request& r, observe::RequestRecord& record) {
  const std::string_view presented =
      guards::PresentedKey(r.Header("Authorization"), r.Header("x-api-key"));
  Requester who;
  if (!presented.empty() && ctx.Keys && ctx.Keys->Any()) {
    who.managed = r.ManagedKey() ? r.ManagedKey() : ctx.Keys->Find(presented);
  }
  if (who.managed) {
    who.id = who.managed->ID;
    record.key = who.managed->Name;
    if (!ctx.KeyLimits) who.managed.reset();
    return who;
  }
  auto label = presented.empty() ? live.APIKeyLabels.end() : live.APIKeyLabels.find(presented);
  who.id = label != live.APIKeyLabels.end() ? label->second : std::string(keys::kAnonymousKey);
  record.key = who.id;
  return who;
}

// However the request ends: settles a managed key's reservation with the tokens it came to (what
// the upstream reported, or what was relayed; nothing gives the reservation back) and counts its
// hourly usage.
struct FinishOnExit {
  ServiceContext& ctx;
  const server::Response& w;
  const Requester& who;
  std::optional<keys::Reservation>& reservation;
  const observe::RequestRecord& record;
  ~FinishOnExit() {
    if (reservation) reservation->Settle(record.inputTokens, record.outputTokens);
    if (!ctx.Usage) return;
    const bool failed = w.Status() >= 400 || !record.error.empty();
    ctx.Usage->Record(who.id, record.account, record.modelAsked,
                      {1, failed ? 1 : 0, record.inputTokens, record.outputTokens});
  }
};

// Admits the request by its key's limits, reserving its input estimate and its output limit; on
// a refusal answers 403 (a model the key may not use), 429 with Retry-After, or 503 when the
// counts cannot be read, and returns false.
template <class D>
boost::asio::awaitable<bool> admitByKey(ServiceContext& ctx, server::Response& w,
                                        const keys::KeyRecord& key, std::string_view model,
                                        const wire::ZeltoRequest& zreq,
                                        std::optional<keys::Reservation>& reservation) {
  const std::int64_t estimate = convert::EstimateInputTokens(zreq) + zreq.MaxTokens;
  auto admitted = co_await ctx.KeyLimits->Admit(key, model, estimate);
  if (auto* held = std::get_if<keys::Reservation>(&admitted)) {
    reservation.emplace(std::move(*held));
    co_return true;
  }
  const auto& refused = std::get<keys::Refused>(admitted);
  w.Record().error = refused.Message;
  if (refused.Why == keys::LimitRefusal::kModel) {
    D::FailAs(w, 403, "permission_error", refused.Message);
  } else if (refused.Why == keys::LimitRefusal::kUnavailable) {
    w.SetHeader(boost::beast::http::field::retry_after, "1");
    w.Record().unavailable = observe::Unavailable::kStore;
    D::Fail(w, 503, pool::kStoreUnavailableMessage);
  } else {
    w.SetHeader(boost::beast::http::field::retry_after, RetryAfterValue(refused.RetryAfterSeconds));
    D::FailAs(w, 429, "rate_limit_error", refused.Message);
  }
  co_return false;
}

}  // namespace detail

template <class D>
boost::asio::awaitable<void> ServeChat(ServiceContext& ctx, server::Request& r,
                                       server::Response& w) {
  observe::RequestRecord& record = w.Record();
  // A managed key's request is admitted by its limits before any lease is taken; its
  // reservation is settled when the request ends, whichever way, and every request counts in its
  // key's usage, refused ones as errors.
  const detail::Requester who = detail::requesterOf(ctx, ctx.LiveFor(w), r, record);
  std::optional<keys::Reservation> reservation;
  const detail::FinishOnExit finish{ctx, w, who, reservation, record};
  auto req = co_await readRequest<typename D::Request>(r, w, D::Fail);
  if (!req) co_return;
  if (std::string_view problem = D::Check(*req); !problem.empty()) {
    D::Fail(w, 400, problem);
    co_return;
  }
  auto resolution = ctx.LiveFor(w).Resolver->Resolve(req->Model);
  record.modelAsked = req->Model;
  record.modelSent = resolution.InternalID;
  record.streamed = req->Stream;
  SessionKey session;
  sessionIDFor(r, D::HintOf(*req), session);
  // Converted once: before the admission of a managed key's request (its reservation needs the
  // estimate), else after the lease.
  std::optional<Result<wire::ZeltoRequest>> zreq;
  auto converted = [&] {
    if (!zreq) zreq.emplace(D::ToZelto(*req, resolution.InternalID));
    if (*zreq) return true;
    D::Fail(w, 400, "Conversion error: " + zreq->error().text);
    return false;
  };
  if (who.managed) {
    if (!converted()) co_return;
    if (!co_await detail::admitByKey<D>(ctx, w, *who.managed, req->Model, **zreq, reservation)) {
      co_return;
    }
  }
  std::vector<std::string> tried;
  // Not one conditional expression of two co_awaits: gcc 12 destroys such temporaries twice.
  std::optional<pool::LeaseResult> leased;
  const config::PoolConfig& poolCfg = ctx.LiveFor(w).Config.Pool;
  if (ctx.Queue && poolCfg.QueueSeconds > 0) {
    pool::SlotQueue::Gone gone = [&r] { return r.ClientGone(); };
    std::string queuedSession = session.String();
    leased.emplace(co_await ctx.Queue->Lease(std::move(queuedSession), tried, who.id,
                                             std::move(gone), SecondsSetting(poolCfg.QueueSeconds),
                                             poolCfg.BusyRetryAfterSeconds));
  } else if (std::optional<pool::LeaseResult> now = ctx.Pool->LeaseNow(session, tried)) {
    leased.emplace(std::move(*now));  // a pool that answers at once: no coroutine for it
  } else {
    leased.emplace(co_await ctx.Pool->Lease(session, tried));
  }
  pool::LeaseResult& first = *leased;
  if (!first) {
    refuseLease(w, first.error(), D::Fail);
    co_return;
  }
  if (!converted()) co_return;
  // The client's record is spent: let it go before the upstream request is written out, so a
  // large request is not held twice while it is sent.
  const bool stream = req->Stream;
  const std::string model = std::move(req->Model);
  const typename D::Echo echo = D::EchoOf(*req);
  req.reset();

  // Each try holds its lease only while it runs; a failure before anything reached the client
  // moves the request to an account it has not tried yet.
  const std::int64_t maxAttempts =
      std::max<std::int64_t>(1, ctx.LiveFor(w).Config.Pool.MaxAttempts);
  std::optional<pool::AccountLease> lease(std::move(first.value()));
  detail::TriesSeen seen;
  for (std::int64_t attempt = 1;; ++attempt) {
    auto failed = co_await detail::tryAccount<D>(ctx, w, *lease, stream, **zreq, model, echo);
    if (failed) tried.push_back(lease->AccountID);  // only a next lease reads it
    lease.reset();
    if (!failed) co_return;
    seen.Add(failed->error);
    if (attempt >= maxAttempts || !detail::worthAnotherAccount(*failed)) {
      detail::answerUnanswered<D>(w, *failed, seen);
      co_return;
    }
    std::optional<pool::LeaseResult> next = ctx.Pool->LeaseNow(session, tried);
    if (!next) next.emplace(co_await ctx.Pool->Lease(session, tried));
    if (!*next) {
      detail::answerUnanswered<D>(w, *failed, seen);
      co_return;
    }
    lease.emplace(std::move(next->value()));
  }
}

}  // namespace zg::handlers
