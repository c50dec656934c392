// Splits a byte stream that arrives in pieces into lines.
//
// A line ends at LF; one CR right before the LF is removed; a last line without LF still counts. A
// line must fit in `maxLine` bytes together with its LF, else scanning stops with kTooLong.
//
// Memory: a line that lies whole inside one piece is handed out in place, without a copy. Only a
// line split across pieces is gathered in a buffer that starts at kInitialBuffer bytes and doubles
// on demand up to `maxLine`; a buffer grown past kKeptBuffer is released once its line was taken,
// so an idle stream holds only a small buffer, and ordinary lines never need a fresh one.
//
// Not thread safe: one scanner belongs to one reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zg::upstream {

class LineScanner {
 public:
  static constexpr std::size_t kMaxLine = 10 * 1024 * 1024;
  static constexpr std::size_t kInitialBuffer = 4 * 1024;
  static constexpr std::size_t kKeptBuffer = 1024 * 1024;

  enum class Status {
    kLine,      // *line holds the next line, valid until the next call to any member
    kNeedMore,  // Feed the next piece (or Finish) and call Next again
    kTooLong,   // a line does not fit; scanning is over
    kEnd,       // input ended and every line was handed out
  };

  explicit LineScanner(std::size_t maxLine = kMaxLine) : maxLine_(maxLine) {}

  // Hands over the next piece of input. Only after Next returned kNeedMore.
  void Feed(std::string piece);
  // Marks the end of input. Only after Next returned kNeedMore.
  void Finish() { finished_ = true; }

  Status Next(std::string_view* line);

  // Capacity of the buffer for split lines (no allocation until one was needed).
  std::size_t BufferCapacity() const { return partial_.capacity(); }

 private:
  void gather(std::string_view bytes);
  Status handOut(std::string_view line, std::string_view* out);

  std::string piece_;  // the current piece; bytes before pos_ are consumed
  std::size_t pos_ = 0;
  std::string partial_;      // start of a line split across pieces
  bool partialOut_ = false;  // partial_ was handed out and is cleared on the next call
  bool finished_ = false;
  bool tooLong_ = false;
  std::size_t maxLine_;
};

}  // namespace zg::upstream
