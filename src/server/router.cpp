/*
 * Decides which handler answers a request. Handle fills a map of exact patterns and a list of
 * subtree prefixes, which Serve later reads through matchRoute without a lock. Serve first answers
 * an unclean path with a 301 to its CleanPath form, except for CONNECT, and then runs the handler
 * found or writes the 404.
 */
#include "server/router.h"

#include "common/hex.h"

#include <algorithm>

namespace zg::server {

// Rebuilds the path segment by segment: "/a/./b//../c/" grows to "/a/b", is cut back to "/a" by
// the "..", and ends as "/a/c/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size() + 1);
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = n;
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // Each segment in out carries its leading slash, so this cut removes exactly one; a ".." at
      // the root leaves out empty.
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (seg != ".") {
      out.push_back('/');
      out.append(seg);
    }
    i = j;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

std::optional<std::string> PercentDecode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (raw.size() - i < 3) return std::nullopt;
    int hi = HexValue(raw[i + 1]);
    int lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // With the loop's own step this passes the whole escape, so a decoded byte is not decoded
    // again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // "%" and "?" are not plain: unescaped, they would read as an escape or start the query.
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      AppendHex(out, c, /*upper=*/true);
    }
  }
  return out;
}

void Router::Handle(std::string pattern, Handler handler) {
  int index = 0;
  if (auto it = std::find(patterns_.begin(), patterns_.end(), pattern); it != patterns_.end()) {
    // A repeated pattern keeps its first index, so recorded routes still match their entry in
    // patterns_.
    index = static_cast<int>(it - patterns_.begin()) + 1;
  } else {
    patterns_.push_back(pattern);
    index = static_cast<int>(patterns_.size());
  }
  Route route{std::move(handler), index};
  if (!pattern.empty() && pattern.back() == '/') {
    subtrees_.emplace_back(std::move(pattern), std::move(route));
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  } else {
    exact_[std::move(pattern)] = std::move(route);
  }
}

const Router::Route* Router::matchRoute(std::string_view path) const {
  // An exact pattern is at least as long as any subtree pattern that also matches the path.
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const auto& [prefix, route] : subtrees_) {
    // substr stops at the path's end, so a shorter path compares unequal: "/a" does not match
    // "/a/".
    if (path.substr(0, prefix.size()) == prefix) return &route;
  }
  return nullptr;
}

const Handler* Router::Match(std::string_view path) const {
  const Route* route = matchRoute(path);
  return route != nullptr ? &route->handler : nullptr;
}

namespace {

// Whether CleanPath would leave the path as it is, found without building its clean form.
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (size_t i = 1; i < path.size();) {
    size_t j = std::min(path.find('/', i), path.size());
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

// Not a coroutine: a matched request costs only its handler's.
boost::asio::awaitable<void> Router::Serve(Request& r, Response& w) const {
  if (r.Method() != "CONNECT" && !isClean(r.Path())) {
    std::string clean = CleanPath(r.Path());
    if (clean != r.Path()) {
      std::string location = EscapePath(clean);
      if (!r.RawQuery().empty()) location.append("?").append(r.RawQuery());
      w.SetHeader(boost::beast::http::field::location, location);
      w.WriteHeader(301);
      return Answered();
    }
  }
  if (const Route* route = matchRoute(r.Path())) {
    w.Record().route = route->index;
    // The handler is called in place in the table and its coroutine may still refer to it, so the
    // router must stay unchanged until the awaitable completes.
    return route->handler(r, w);
  }
  WritePlainError(w, 404, "404 page not found");
  return Answered();
}

}  // namespace zg::server
