// One fuzz input through every reader and conversion of the wire and convert libraries (the
// Messages, Chat Completions and Responses requests, the upstream answer and stream event),
// checking what must hold for any bytes: each read either fails cleanly or gives a record, the
// reader straight from the text agrees with the one through a parsed tree, and everything written
// is valid JSON and valid UTF-8 that reads back to the same text once canonical.
#pragma once

#include <string>
#include <string_view>

namespace zg::fuzz {

// Empty when every property held, else a description of the first one that did not.
std::string CheckWireInput(std::string_view data);

}  // namespace zg::fuzz
