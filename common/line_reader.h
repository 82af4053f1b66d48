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

  // The next line, without its LF, in `line`; false at the end of the text
  // or on a read error (Failed() then tells, with errno set). The text ends
  // at the end of the file or at its first zero byte; a last line without
  // LF counts. The rest of a cut line is skipped.
  bool Next(std::string& line);
  // Whether the line Next gave last was longer than max_line and was cut.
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
  bool cut_ = false;
  bool at_end_ = false;  // a zero byte ended the text
  bool failed_ = false;
};

}  // namespace tarnel
