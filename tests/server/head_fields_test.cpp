#include "server/head_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace zg::server {
namespace {

namespace http = boost::beast::http;

// Fields far past the block they expected stay whole, and the block goes with the last of them:
// the sanitizers see any piece freed twice, freed wrongly or left behind.
TEST(HeadArenaTest, FieldsPastTheBlockStayWholeAndTheBlockGoesWithTheLast) {
  HeadArena arena;
  for (size_t expected : {size_t{0}, size_t{64}, size_t{4096}}) {
    {
      arena.Expect(expected);
      HeaderFields fields{HeadAllocator<char>(&arena)};
      for (int i = 0; i < 40; ++i) {
        fields.insert("X-Field-" + std::to_string(i), std::string(i * 7, 'v'));
      }
      fields.set(http::field::content_type, "text/plain");
      fields.erase("X-Field-3");
      HeaderFields moved(std::move(fields));
      EXPECT_EQ(moved["X-Field-39"], std::string(39 * 7, 'v')) << expected;
      EXPECT_EQ(moved.count("X-Field-3"), 0u);
      EXPECT_EQ(moved[http::field::content_type], "text/plain");
      // A copy is the heap's: it may outlive the connection whose block the fields are in.
      HeaderFields copy(moved);
      EXPECT_EQ(copy.get_allocator().arena, nullptr);
      EXPECT_EQ(copy["X-Field-20"], std::string(140, 'v'));
    }
    EXPECT_FALSE(arena.Expecting()) << "nothing held between requests (" << expected << ")";
  }
}

}  // namespace
}  // namespace zg::server
