// A fake Zelto service for tests, benchmarks and demos: the identity service's token endpoint
// (POST /oauth2/token) and the upstream chat endpoint (POST on any other path), on loopback, plain
// HTTP or HTTPS. Answers are scripted per request; see tools/fake_zelto/README.md.
//
// Thread safety: every public member may be called from any thread while the server runs. The
// server runs on its own threads, started by Start and joined by Stop or the destructor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "fake_zelto/script.h"

namespace zg::fake {

struct FakeZeltoOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port
  int threads = 1;
  // Keep a copy of the last token and upstream request (tests inspect them); benchmarks turn it
  // off to save a lock and a copy per request.
  bool recordRequests = true;
  // HTTPS when both are given: PEM files of the certificate chain and of its private key.
  std::string certFile;
  std::string keyFile;
  // The host in BaseURL and the URLs built on it. Empty: "localhost" with TLS, since test
  // certificates name it, else `host`.
  std::string urlHost;
};

// What the fake saw of one request.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case; last value wins
  std::vector<std::string> headerOrder;        // names in lower case, in arrival order
  std::string body;
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakeZelto {
 public:
  // Binds, listens and starts the server threads.
  static Result<std::unique_ptr<FakeZelto>> Start(FakeZeltoOptions options = {});
  ~FakeZelto();
  FakeZelto(const FakeZelto&) = delete;
  FakeZelto& operator=(const FakeZelto&) = delete;

  // Stops accepting, drops every open connection (hanging ones included) and joins the threads.
  void Stop();

  std::uint16_t Port() const;
  std::string BaseURL() const;      // "http://127.0.0.1:<port>", or "https://localhost:<port>"
  std::string TokenURL() const;     // BaseURL() + "/oauth2/token"
  std::string UpstreamURL() const;  // BaseURL() + "/"

  // Token endpoint scripting. A behaviour set for a refresh token wins over the directives the
  // token itself carries; a queued behaviour is used once, before the set one.
  void SetTokenBehavior(const std::string& refreshToken, TokenBehavior behavior);
  void QueueTokenBehavior(const std::string& refreshToken, TokenBehavior behavior);
  void ClearTokenBehaviors();

  // When on, the token endpoint accepts only the latest token of a rotation: a refresh token
  // whose exchange was answered with a rotated one is refused from then on with 400
  // {"error":"invalid_grant",...}, as a real identity service retires it. Off by default.
  void RejectRotatedTokens(bool on);

  // Exchanges received for one refresh token (as decoded from the form), whatever the answer.
  std::uint64_t TokenExchanges(const std::string& refreshToken) const;
  std::uint64_t TotalTokenExchanges() const;

  // When on, the upstream endpoint answers 401 unless the bearer token was issued by this
  // fake's token endpoint. Off by default: any non-empty bearer token is accepted.
  void RequireIssuedTokens(bool on);

  // Upstream scripting per account. A request whose bearer token is "at-<name>-<n>" (as issued for
  // refresh token <name>) is answered with `directives` as its header script unless it carries an
  // X-Fake-Script header; a queued script is used once, before the set one. Empty clears.
  void SetAccountScript(const std::string& name, std::string directives);
  void QueueAccountScript(const std::string& name, std::string directives);
  // Upstream requests whose bearer token was issued for refresh token `name`, whatever the answer.
  std::uint64_t UpstreamRequestsFor(const std::string& name) const;
  // The most upstream requests answered at once (from the request read to the end of its answer),
  // in all and for one account's name, since the start or ResetPeaks.
  std::uint64_t PeakInProgress() const;
  std::uint64_t PeakInProgressFor(const std::string& name) const;
  void ResetPeaks();

  // Answers scripted with `gate=NAME` are held (a whole answer before its status line, a stream
  // after its message_start event) until OpenGate(NAME); a gate stays open once opened. A held
  // answer whose client leaves is dropped unwritten. GateWaiting: the answers held there now.
  void OpenGate(const std::string& name);
  std::uint64_t GateWaiting(const std::string& name) const;

  // The usage of the answers written out whole (whole answers, and streams through their last
  // usage), summed since the start.
  struct UsageSum {
    std::uint64_t answers = 0;
    std::int64_t inputTokens = 0;
    std::int64_t outputTokens = 0;
  };
  UsageSum ReportedUsage() const;

  std::uint64_t UpstreamRequests() const;  // requests that reached the upstream endpoint
  std::uint64_t ConnectionsAccepted() const;
  std::uint64_t OpenConnections() const;
  std::uint64_t ActiveStreams() const;  // streamed answers being written right now

  // The last request of each endpoint (empty records when recording is off or none came yet).
  RecordedRequest LastTokenRequest() const;
  RecordedRequest LastUpstreamRequest() const;

  struct State;  // shared with the connection tasks

 private:
  explicit FakeZelto(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zg::fake
