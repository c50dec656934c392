// Path routing: exact patterns and subtree patterns (ending in "/"), the longest match wins.
// Registration happens before serving; matching is read-only and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/string_hash.h"
#include "server/http.h"

namespace zg::server {

// The clean form of a path: one slash between segments, no "." or ".." segments, rooted, and a
// trailing slash kept when the path had one.
std::string CleanPath(std::string_view path);

// Percent-decodes a URL path; empty when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view raw);

// Escapes a decoded path for a Location header, so no byte of it can break the header line.
std::string EscapePath(std::string_view path);

class Router {
 public:
  void Handle(std::string pattern, Handler handler);

  // Answers the request: clean-path redirect, the matching handler, or the plain-text 404.
  boost::asio::awaitable<void> Serve(Request& r, Response& w) const;

  // The handler for a path, or nullptr.
  const Handler* Match(std::string_view path) const;

  // The registered patterns in the order of registration; a matched request's Record().route is
  // its pattern's position here plus one. These are the bounded route labels of the metrics.
  const std::vector<std::string>& Patterns() const { return patterns_; }

 private:
  struct Route {
    Handler handler;
    int index = 0;  // position in patterns_ plus one
  };
  const Route* matchRoute(std::string_view path) const;

  StringMap<Route> exact_;
  std::vector<std::pair<std::string, Route>> subtrees_;  // longest first
  std::vector<std::string> patterns_;
};

}  // namespace zg::server
