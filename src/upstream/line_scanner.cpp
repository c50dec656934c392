/*
 * Next looks for LF in the current piece and returns a view into that piece, or into partial_ when
 * gather had to join a split line. Feed replaces the piece, so it must wait for kNeedMore. Once a
 * line is too long, every later Next repeats kTooLong.
 */
#include "upstream/line_scanner.h"

#include <algorithm>
#include <utility>

namespace zg::upstream {

void LineScanner::Feed(std::string piece) {
  piece_ = std::move(piece);
  pos_ = 0;
}

// The CR still counts here: with maxLine_ 10, nine bytes before the LF fit and ten do not.
LineScanner::Status LineScanner::handOut(std::string_view line, std::string_view* out) {
  // A line and its LF must fit in maxLine_ bytes.
  if (line.size() >= maxLine_) {
    tooLong_ = true;
    return Status::kTooLong;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  *out = line;
  return Status::kLine;
}

void LineScanner::gather(std::string_view bytes) {
  std::size_t need = partial_.size() + bytes.size();
  if (need > partial_.capacity()) {
    // A first need of 5000 reserves 8192, capped at maxLine_; callers have checked that need stays
    // below maxLine_.
    std::size_t cap = std::max(kInitialBuffer, partial_.capacity());
    while (cap < need) cap *= 2;
    partial_.reserve(std::min(cap, maxLine_));
  }
  partial_.append(bytes);
}

LineScanner::Status LineScanner::Next(std::string_view* line) {
  if (tooLong_) return Status::kTooLong;
  // The last view pointed into partial_, so clearing it had to wait for this call.
  if (partialOut_) {
    partialOut_ = false;
    if (partial_.capacity() > kKeptBuffer) {
      std::string().swap(partial_);
    } else {
      partial_.clear();
    }
  }
  if (pos_ < piece_.size()) {
    std::string_view rest = std::string_view(piece_).substr(pos_);
    std::size_t lf = rest.find('\n');
    if (lf != std::string_view::npos) {
      pos_ += lf + 1;
      if (partial_.empty()) return handOut(rest.substr(0, lf), line);
      if (partial_.size() + lf >= maxLine_) {
        tooLong_ = true;
        return Status::kTooLong;
      }
      gather(rest.substr(0, lf));
      partialOut_ = true;
      return handOut(partial_, line);
    }
    if (partial_.size() + rest.size() >= maxLine_) {
      tooLong_ = true;
      return Status::kTooLong;
    }
    gather(rest);
  }
  // The piece is used up: let it go, so a stream waiting for its next piece holds nothing.
  std::string().swap(piece_);
  pos_ = 0;
  if (!finished_) return Status::kNeedMore;
  // Input that ended in LF leaves nothing gathered, so no extra empty line follows.
  if (partial_.empty()) return Status::kEnd;
  partialOut_ = true;
  return handOut(partial_, line);
}

}  // namespace zg::upstream
