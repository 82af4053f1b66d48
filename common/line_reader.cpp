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
  ended_by_line_feed_ = false;
  cut_ = false;
  bool any = false;
  for (;;) {
    if (begin_ == end_ && !Fill()) return any && !failed_;
    any = true;
    const char* const start = buffer_.data() + begin_;
    const char* const stop = buffer_.data() + end_;
    const char* const feed = std::find(start, stop, '\n');
    const auto length = static_cast<std::size_t>(feed - start);
    const std::size_t room = max_line_ - line.size();
    line.append(start, std::min(length, room));
    cut_ = cut_ || length > room;
    begin_ += length;
    if (feed != stop) {
      ++begin_;
      ended_by_line_feed_ = true;
      return true;
    }
  }
}

}  // namespace tarnel
