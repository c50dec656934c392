// Request and answer records of the outbound HTTP client (h1_client.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zg::upstream {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "POST" sends body; any other verb is sent as given
  std::string url;
  HttpHeaders headers;
  std::string body;
  // An http:// proxy (proxy_url.h) to tunnel through with CONNECT; empty: a direct connection.
  std::string proxyURL = {};
  // Overall time-out of this exchange in place of the client's own; zero: the client's.
  std::chrono::milliseconds timeout = {};
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // final response only, in arrival order, names as sent
  std::string body;

  // First value of the header, names compared without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const;
};

// The first value of the header `name` in `headers`, names compared without regard to case; empty
// when absent.
std::string_view FindHeader(const HttpHeaders& headers, std::string_view name);

// Checks what would make the request impossible to send: the URL (http or https, well formed),
// the proxy URL when there is one, the method, and header names and values (no CR, LF or NUL). Do
// and Stream run the same check.
Result<void> CheckRequest(const HttpRequest& request);

}  // namespace zg::upstream
