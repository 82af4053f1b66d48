#include "logger.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "atomic_file.h"
#include "tarnel_limits.h"

namespace tarnel {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

std::tm LocalTime(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

std::string_view Tag(LogCategory category) {
  switch (category) {
    case LogCategory::Info: return "INF,";
    case LogCategory::Warning: return "WAR,";
    case LogCategory::Error: return "ERR,";
    case LogCategory::Received:
    case LogCategory::Sent: return "POP,";
  }
  return {};  // unknown categories carry no tag
}

// "YYYY/MM/DD,hh:mm:ss," of the local time now. Each thread keeps the text
// of the last second it saw, so the clock is formatted once a second.
std::string_view StampOfNow() {
  struct Stamp {
    std::time_t second = -1;
    std::array<char, kStampWidth> text{};
  };
  thread_local Stamp stamp;
  const std::time_t now = std::time(nullptr);
  if (now != stamp.second) {
    const std::tm t = LocalTime(now);
    std::array<char, 64> text{};  // room for any int, though a stamp needs kStampWidth
    std::snprintf(text.data(), text.size(), "%04d/%02d/%02d,%02d:%02d:%02d,",
                  (t.tm_year + 1900) % 10000, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                  t.tm_sec);
    std::copy_n(text.begin(), kStampWidth, stamp.text.begin());
    stamp.second = now;
  }
  return {stamp.text.data(), stamp.text.size()};
}

// Appends to a fixed buffer, dropping what does not fit in `limit` bytes.
class LineBuilder {
 public:
  explicit LineBuilder(std::size_t limit) : limit_(limit) {}
  LineBuilder& operator<<(std::string_view text) {
    const std::size_t take = std::min(text.size(), limit_ - length_);
    std::copy_n(text.data(), take, buffer_.data() + length_);
    length_ += take;
    cut_ = cut_ || take < text.size();
    return *this;
  }
  std::string_view View() const { return {buffer_.data(), length_}; }
  bool WasCut() const { return cut_; }
  char* Begin() { return buffer_.data(); }
  char* End() { return buffer_.data() + length_; }
  void Grow(std::size_t count) { length_ += count; }

 private:
  std::array<char, kLogLineSize> buffer_{};
  std::size_t limit_;
  std::size_t length_ = 0;
  bool cut_ = false;
};

// Opens `path` for appending and writes the banner; -1 on failure.
int OpenWithBanner(const std::string& path) {
  if (path.empty()) return -1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return -1;
  const std::tm t = LocalTime(std::time(nullptr));
  std::array<char, 96> banner{};
  const int length = std::snprintf(
      banner.data(), banner.size(),
      "\r\n ------- Session created on %04d/%02d/%02d,%02d:%02d:%02d -------\r\n\r\n",
      t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  WriteAll(fd, std::string_view(banner.data(), static_cast<std::size_t>(length)));
  return fd;
}

}  // namespace

std::string MaskCredentials(std::string_view text) {
  // A PASS line with leading spaces is refused by the session but still
  // carries the password, so it is masked as well.
  const std::size_t start = std::min(text.find_first_not_of(' '), text.size());
  const auto word_is = [&](const char* word) {
    return text.size() - start >= 4 && ::strncasecmp(text.data() + start, word, 4) == 0;
  };
  if (word_is("PASS")) return std::string(kPasswordMask);
  if (!word_is("AUTH")) return std::string(text);
  // The end of the second word; whatever follows it is credentials.
  std::size_t at = start;
  for (int word = 0; word < 2; ++word) {
    at = std::min(text.find_first_not_of(' ', at), text.size());
    at = std::min(text.find(' ', at), text.size());
  }
  if (text.find_first_not_of(' ', at) == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, at)) + " " + std::string(kPasswordMask);
}

bool Logger::OpenLog(const std::string& path) {
  std::lock_guard guard(reopen_lock_);
  const int fd = OpenWithBanner(path);
  if (fd < 0) return false;
  fd_.store(fd, std::memory_order_release);
  return true;
}

bool Logger::ReopenLog(const std::string& path) {
  std::lock_guard guard(reopen_lock_);
  const int fd = OpenWithBanner(path);
  if (fd < 0) return false;
  const int current = fd_.load(std::memory_order_acquire);
  if (current < 0) {
    fd_.store(fd, std::memory_order_release);
    return true;
  }
  // The new file takes the place of the old one under the same descriptor
  // in one step: a write already under way ends in the old file, every later
  // one goes to the new file, and no line can reach a descriptor that was
  // closed and given to something else.
  const bool moved = ::dup3(fd, current, O_CLOEXEC) == current;
  ::close(fd);
  return moved;
}

bool Logger::WriteLog(LogCategory category, std::string_view user, std::string_view address,
                      std::string_view text) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return false;
  // The time stamp is left for last, so it is as close as can be to the
  // write that orders the line in the file.
  LineBuilder line(kLogLineSize - kLineEnd.size() - 1);
  line.Grow(kStampWidth);
  line << Tag(category) << user << "," << address << ",";
  if (category == LogCategory::Received) {
    line << "[r]" << MaskCredentials(text);
  } else if (category == LogCategory::Sent) {
    line << "[s]" << text;
  } else {
    line << text;
  }
  // A cut line loses its own line end, so it gets one here.
  if (text.empty() || text.back() != '\n' || line.WasCut()) {
    std::copy(kLineEnd.begin(), kLineEnd.end(), line.End());
    line.Grow(kLineEnd.size());
  }
  const std::string_view stamp = StampOfNow();
  std::copy(stamp.begin(), stamp.end(), line.Begin());
  // No lock: each line is one write() to a file opened with O_APPEND, and
  // POSIX makes such writes to a regular file atomic towards each other (a
  // pipe too, for writes under PIPE_BUF), so lines never mix and the file
  // holds them in the order of their writes.
  const std::string_view bytes = line.View();
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void Logger::CloseLog() {
  std::lock_guard guard(reopen_lock_);
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
}

}  // namespace tarnel
