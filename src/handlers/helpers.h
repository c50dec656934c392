// Answer helpers shared by the endpoints.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "server/http.h"

namespace zg::handlers {

// Status with {"error":{"message":<message>,"type":"api_error"}} and a newline, as JSON.
void writeError(server::Response& w, int status, std::string_view message);

// Status with {"error":{...},"type":"error"}, the Anthropic form of an error answer.
void writeAnthropicError(server::Response& w, int status, std::string_view message);

// A whole JSON answer: Content-Type application/json, status, the encoded object and a newline.
void writeJSON(server::Response& w, int status, const boost::json::object& body);

// The session a chat request belongs to: X-Session-ID, else "req-" and the peer address.
std::string sessionIDFor(const server::Request& r);

// The four headers of a streamed answer.
void setStreamHeaders(server::Response& w);

// Writes one server-sent event and flushes it; a client that left is ignored.
boost::asio::awaitable<void> writeSSE(server::Response& w, std::string_view eventType,
                                      std::string_view data);

// 16 bytes from the system's cryptographic random source as 32 lower-case hex characters.
std::string generateRequestID();

}  // namespace zg::handlers
