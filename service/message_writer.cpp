#include "message_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tarnel_limits.h"

namespace tarnel {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kTerminator = ".\r\n";

bool IsLineEndByte(char byte) { return byte == '\r' || byte == '\n'; }

// TOP's walk: how far the header and the wanted body lines reach.
struct TopWalk {
  int line_count;
  bool header_done = false;
  int body_lines = 0;
  bool done = false;

  // Length of the part of `chunk` to send; sets `done` when the walk stops
  // inside it. Only bytes of this chunk are looked at.
  std::size_t Measure(std::string_view chunk) {
    std::size_t at = 0;
    while (at < chunk.size()) {
      if (header_done && body_lines >= line_count) {
        done = true;
        break;
      }
      if (!header_done && chunk.substr(at, 4) == "\r\n\r\n") {
        header_done = true;
        at += 4;
      } else if (header_done && chunk.substr(at, 2) == kLineEnd) {
        ++body_lines;
        at += 2;
      } else {
        ++at;
      }
    }
    if (header_done && body_lines >= line_count) done = true;
    return at;
  }
};

// One read at `offset`, retried on interruption; -1 on error.
ssize_t ReadAt(int fd, char* data, std::size_t length, std::uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, data, length, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

ReplyStream::ReplyStream(std::span<char> buffer, ByteSink sink, bool dot_stuffing)
    : buffer_(buffer), sink_(std::move(sink)), dot_stuffing_(dot_stuffing) {}

void ReplyStream::Put(std::string_view bytes) {
  while (!bytes.empty()) {
    if (used_ == buffer_.size()) SendBuffered();
    const std::size_t take = std::min(bytes.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, bytes.data(), take);
    used_ += take;
    bytes.remove_prefix(take);
  }
}

bool ReplyStream::SendBuffered() {
  if (used_ != 0 && !sink_(buffer_.first(used_))) failed_ = true;
  used_ = 0;  // bytes that could not be sent are dropped with the connection
  return !failed_;
}

bool ReplyStream::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (dot_stuffing_ && at_line_start_ && bytes.front() == '.') Put(".");
    const std::size_t line_end = bytes.find('\n');
    const std::size_t take = line_end == std::string_view::npos ? bytes.size() : line_end + 1;
    Put(bytes.substr(0, take));
    at_line_start_ = bytes[take - 1] == '\n';
    bytes.remove_prefix(take);
  }
  return !failed_;
}

bool ReplyStream::Finish() {
  failed_ = false;  // the terminator is tried whatever went before
  Put(kTerminator);
  at_line_start_ = true;
  return SendBuffered();
}

TransferEnd SendMessageText(int fd, std::uint64_t size, int line_count, std::span<char> chunk,
                            std::chrono::milliseconds pause, ReplyStream& out) {
  TopWalk walk{line_count};
  std::uint64_t offset = 0;
  std::uint64_t remaining = size;
  TransferEnd end = TransferEnd::Complete;
  while (remaining > 0 && !walk.done) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), remaining));
    const ssize_t got = ReadAt(fd, chunk.data(), wanted, offset);
    if (got <= 0) {
      end = TransferEnd::ReadFailed;  // an error, or the file ended early
      break;
    }
    std::size_t length = static_cast<std::size_t>(got);
    std::replace(chunk.data(), chunk.data() + length, '\0', ' ');
    if (length != remaining) {
      // Not the last chunk: its trailing line-end bytes start the next one,
      // so no chunk but the last ends inside a CR LF pair or an empty line.
      std::size_t kept = length;
      while (kept > 0 && IsLineEndByte(chunk[kept - 1])) --kept;
      if (kept != 0) length = kept;  // a chunk of line ends alone goes out whole
    }
    offset += length;
    remaining -= length;
    if (remaining > kTransferPauseThreshold && pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    }
    std::string_view text(chunk.data(), length);
    if (line_count != kWholeMessage) text = text.substr(0, walk.Measure(text));
    if (!out.Write(text)) return TransferEnd::SendFailed;
  }
  if (!out.AtLineStart() && !out.Write(kLineEnd)) return TransferEnd::SendFailed;
  return end;
}

}  // namespace tarnel
