// libFuzzer entry: any bytes through the readers and conversions (see wire_check.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "wire_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fault = zg::fuzz::CheckWireInput({reinterpret_cast<const char*>(data), size});
  if (!fault.empty()) {
    std::fprintf(stderr, "property violated: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
