/*
 * Serves one HTML page under a content security policy derived from the page itself.
 * InlineBlockHashes digests the inline blocks, PoolUIContentSecurityPolicy puts the digests into
 * the header value, and servePage sends both. As page and policy come from the same text, an
 * edited script or style block needs no hash changed by hand.
 */
#include "handlers/pool_ui.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/beast/http/field.hpp>

#include "handlers/pool_ui_page.h"

namespace zg::handlers {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

std::string sha256Base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 turns each 3 bytes, or part of them, into 4 characters: 32 bytes give 4 * 11 = 44.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator, and
  // its result does not count it.
  std::string encoded(4 * ((sizeof digest + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, sizeof digest);
  encoded.resize(static_cast<size_t>(n));
  return encoded;
}

asio::awaitable<void> servePage(server::Request& r, server::Response& w) {
  if (r.Method() != "GET") {
    server::WritePlainError(w, 404, "404 page not found");
    co_return;
  }
  w.SetHeader(http::field::content_type, "text/html; charset=utf-8");
  w.SetHeader("Content-Security-Policy", PoolUIContentSecurityPolicy());
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader(http::field::x_frame_options, "DENY");
  w.SetHeader(http::field::cache_control, "no-store");
  w.SetHeader("Referrer-Policy", "no-referrer");
  w.WriteHeader(200);
  w.Write(PoolUIPage());
  co_return;
}

}  // namespace

std::string_view PoolUIPage() {
  return kPoolUIPage;
}

// Finds only tags without attributes, in the case given. The digest covers every byte between the
// tags, spaces and newlines included, as the browser hashes the same text. Two blocks give two
// quoted entries with a space between them; no block gives an empty string.
std::string InlineBlockHashes(std::string_view html, std::string_view tag) {
  // Built by append: g++ 12 warns falsely (-Wrestrict) on "<" + std::string.
  std::string open = "<";
  open.append(tag).append(">");
  std::string close = "</";
  close.append(tag).append(">");
  std::string out;
  size_t pos = 0;
  while ((pos = html.find(open, pos)) != std::string_view::npos) {
    size_t start = pos + open.size();
    size_t end = html.find(close, start);
    // A block that is never closed ends the scan, and the hashes found so far are kept.
    if (end == std::string_view::npos) break;
    if (!out.empty()) out += ' ';
    out += "'sha256-" + sha256Base64(html.substr(start, end - start)) + "'";
    pos = end + close.size();
  }
  return out;
}

const std::string& PoolUIContentSecurityPolicy() {
  // Computed once, on the first call. These hashes do not allow style attributes or onclick
  // handlers, so the page has to keep its styles and scripts in the hashed blocks.
  static const std::string policy =
      "default-src 'self'; script-src " + InlineBlockHashes(PoolUIPage(), "script") +
      "; style-src " + InlineBlockHashes(PoolUIPage(), "style") +
      "; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'";
  return policy;
}

server::Handler PoolUIPageHandler() {
  return servePage;
}

}  // namespace zg::handlers
