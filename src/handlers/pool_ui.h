// The pool dashboard page (/pool/ui): a static HTML shell, embedded in the binary at build time,
// that reads /pool/status and /metrics with the key the operator types in. Stateless; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "handlers/service_context.h"
#include "server/http.h"

namespace zg::handlers {

// The page as built into the binary (src/handlers/pool_ui.html).
std::string_view PoolUIPage();

// The Content-Security-Policy of the page: nothing but same-origin fetches, and only the page's
// own inline script and style blocks, allowed by their SHA-256 hashes.
const std::string& PoolUIContentSecurityPolicy();

// The 'sha256-...' source of every <script> and <style> block of `html`, in order, space-separated.
std::string InlineBlockHashes(std::string_view html, std::string_view tag);

// GET /pool/ui. The shell holds no pool data, so it is served without a key (a browser cannot
// send one when it opens a URL); every call the page makes needs the admin key (else an API key),
// as the other /pool routes do. The route table still puts the body-size and rate-limit guards in
// front of it.
server::Handler PoolUIPageHandler();

}  // namespace zg::handlers
