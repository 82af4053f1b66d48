// Reads a text file one line at a time through a fixed buffer, so that a
// file of any size, or a line of any length, costs the same memory.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "unique_fd.h"

namespace tarnel {

class LineReader {
 public:
  // Opens `path`; Failed() tells whether that worked. Lines longer than
  // `max_line` bytes come cut to it.
  LineReader(const std::string& path, std::size_t max_line);

  // The next line, without its LF, in `line`; false at the end of the file
  // or on a read error (Failed() then tells, with errno set). A last line
  // without LF counts; the rest of a cut line is skipped.
  bool Next(std::string& line);
  // About the line Next gave last: whether it ended in LF, and whether it
  // was longer than max_line and was cut.
  bool EndedByLineFeed() const { return ended_by_line_feed_; }
  bool WasCut() const { return cut_; }
  bool Failed() const { return failed_; }

 private:
  // Refills the buffer; false at the end of the file or on an error.
  bool Fill();

  UniqueFd file_;
  std::size_t max_line_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_by_line_feed_ = false;
  bool cut_ = false;
  bool failed_ = false;
};

}  // namespace tarnel
