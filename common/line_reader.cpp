#include "line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarnel {

LineReader::LineReader(const std::string& path, std::size_t max_line)
    : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), max_line_(max_line) {
  failed_ = !file_;
}

bool LineReader::Fill() {
  if (failed_) return false;
  for (;;) {
    const ssize_t got = ::read(file_.get(), buffer_.data(), buffer_.size());
    if (got > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) return false;
    if (errno != EINTR) {
      failed_ = true;
      return false;
    }
  }
}

bool LineReader::Next(std::string& line) {
  line.clear();
  cut_ = false;
  if (at_end_) return false;
  bool any = false;
  for (;;) {
    if (begin_ == end_ && !Fill()) return any && !failed_;
    any = true;
    const char* const start = buffer_.data() + begin_;
    const char* const stop = buffer_.data() + end_;
    const char* const found =
        std::find_if(start, stop, [](char byte) { return byte == '\n' || byte == '\0'; });
    const auto length = static_cast<std::size_t>(found - start);
    const std::size_t room = max_line_ - line.size();
    line.append(start, std::min(length, room));
    cut_ = cut_ || length > room;
    begin_ += length;
    if (found != stop) {
      at_end_ = *found == '\0';
      ++begin_;
      return true;
    }
  }
}

}  // namespace tarnel
