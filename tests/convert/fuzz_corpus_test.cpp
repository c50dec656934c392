// Replays the committed fuzz seeds (tests/fuzz/corpus) through the readers and conversions in the
// normal build, so that the properties the fuzzer checks are kept between fuzzing runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "wire_check.h"

namespace {

TEST(FuzzCorpusTest, EverySeedKeepsTheProperties) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZG_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(zg::fuzz::CheckWireInput(bytes.str()), "") << entry.path();
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

}  // namespace
