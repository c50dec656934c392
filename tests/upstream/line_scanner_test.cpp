#include "upstream/line_scanner.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zg::upstream {
namespace {

using Status = LineScanner::Status;

struct Outcome {
  std::vector<std::string> lines;
  Status end = Status::kEnd;  // kEnd or kTooLong
};

// Feeds `pieces` one by one and collects every line until the scanner ends.
Outcome Scan(const std::vector<std::string>& pieces, std::size_t maxLine = LineScanner::kMaxLine) {
  LineScanner scanner(maxLine);
  Outcome out;
  std::size_t next = 0;
  for (;;) {
    std::string_view line;
    Status status = scanner.Next(&line);
    if (status == Status::kLine) {
      out.lines.emplace_back(line);
    } else if (status == Status::kNeedMore) {
      if (next < pieces.size()) {
        scanner.Feed(pieces[next++]);
      } else {
        scanner.Finish();
      }
    } else {
      out.end = status;
      return out;
    }
  }
}

// The same input cut at every byte and as single bytes must give the same lines.
std::vector<std::vector<std::string>> Splits(const std::string& input) {
  std::vector<std::vector<std::string>> all{{input}};
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    all.push_back({input.substr(0, cut), input.substr(cut)});
  }
  std::vector<std::string> bytes;
  for (char c : input) bytes.emplace_back(1, c);
  all.push_back(bytes);
  return all;
}

TEST(LineScannerTest, FramesLinesWhereverThePiecesAreCut) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"lf", "a\nbc\n", {"a", "bc"}},
      {"crlf", "a\r\nbc\r\n", {"a", "bc"}},
      // Only the one CR right before the LF goes; a CR elsewhere is data.
      {"two crs", "a\r\r\nb\rc\n", {"a\r", "b\rc"}},
      {"blank lines", "\n\r\n\n", {"", "", ""}},
      {"last line without lf", "a\nlast", {"a", "last"}},
      {"last line with cr only", "a\nlast\r", {"a", "last"}},
      {"empty input", "", {}},
      {"sse event", "event: x\ndata: {\"a\":1}\n\n", {"event: x", "data: {\"a\":1}", ""}},
  };
  for (const Case& c : cases) {
    for (const auto& pieces : Splits(c.input)) {
      Outcome out = Scan(pieces);
      EXPECT_EQ(out.lines, c.lines) << c.name << " in " << pieces.size() << " pieces";
      EXPECT_EQ(out.end, Status::kEnd) << c.name;
    }
  }
}

TEST(LineScannerTest, ALineMustFitWithItsLineEnd) {
  constexpr std::size_t kMax = 8;
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
    Status end;
  };
  const Case cases[] = {
      {"seven and lf fit", "1234567\nx\n", {"1234567", "x"}, Status::kEnd},
      {"cr counts", "123456\r\n", {"123456"}, Status::kEnd},
      {"eight and lf do not", "ok\n12345678\nx\n", {"ok"}, Status::kTooLong},
      {"cr pushes it over", "1234567\r\n", {}, Status::kTooLong},
      {"last line of seven", "1234567", {"1234567"}, Status::kEnd},
      {"last line of eight", "12345678", {}, Status::kTooLong},
  };
  for (const Case& c : cases) {
    for (const auto& pieces : Splits(c.input)) {
      Outcome out = Scan(pieces, kMax);
      EXPECT_EQ(out.lines, c.lines) << c.name << " in " << pieces.size() << " pieces";
      EXPECT_EQ(out.end, c.end) << c.name << " in " << pieces.size() << " pieces";
    }
  }
}

TEST(LineScannerTest, TheRealLimitIsTenMiB) {
  const std::string fits(LineScanner::kMaxLine - 1, 'x');
  Outcome ok = Scan({fits.substr(0, 5000), fits.substr(5000) + "\nnext\n"});
  ASSERT_EQ(ok.lines.size(), 2u);
  EXPECT_EQ(ok.lines[0].size(), fits.size());
  EXPECT_EQ(ok.end, Status::kEnd);

  Outcome over = Scan({fits, "x\n"});
  EXPECT_TRUE(over.lines.empty());
  EXPECT_EQ(over.end, Status::kTooLong);
}

TEST(LineScannerTest, BufferStartsSmallGrowsOnDemandAndLetsHugeOnesGo) {
  LineScanner scanner;
  std::string_view line;
  // Whole lines inside one piece need no buffer at all.
  EXPECT_EQ(scanner.Next(&line), Status::kNeedMore);
  scanner.Feed("data: 1\ndata: 2\nda");
  EXPECT_EQ(scanner.Next(&line), Status::kLine);
  EXPECT_EQ(scanner.Next(&line), Status::kLine);
  EXPECT_EQ(scanner.BufferCapacity(), std::string().capacity());  // nothing allocated
  // A line split across pieces starts a small buffer.
  EXPECT_EQ(scanner.Next(&line), Status::kNeedMore);
  EXPECT_GE(scanner.BufferCapacity(), 2u);
  EXPECT_LE(scanner.BufferCapacity(), LineScanner::kInitialBuffer);
  scanner.Feed("ta: 3\n");
  ASSERT_EQ(scanner.Next(&line), Status::kLine);
  EXPECT_EQ(line, "data: 3");

  // A 100 KiB line grows it by doubling, not to the limit.
  const std::string chunk(1024, 'y');
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(scanner.Next(&line), Status::kNeedMore);
    scanner.Feed(chunk);
  }
  EXPECT_EQ(scanner.Next(&line), Status::kNeedMore);
  scanner.Feed("\n");
  ASSERT_EQ(scanner.Next(&line), Status::kLine);
  EXPECT_EQ(line.size(), 100u * 1024);
  EXPECT_LE(scanner.BufferCapacity(), 128u * 1024);

  // A 2 MiB line is let go once taken, so a stream does not keep it.
  EXPECT_EQ(scanner.Next(&line), Status::kNeedMore);
  scanner.Feed(std::string(2 << 20, 'z'));
  EXPECT_EQ(scanner.Next(&line), Status::kNeedMore);
  scanner.Feed("\nsmall\n");
  ASSERT_EQ(scanner.Next(&line), Status::kLine);
  EXPECT_EQ(line.size(), 2u << 20);
  ASSERT_EQ(scanner.Next(&line), Status::kLine);
  EXPECT_EQ(line, "small");
  EXPECT_LE(scanner.BufferCapacity(), LineScanner::kKeptBuffer);
}

}  // namespace
}  // namespace zg::upstream
