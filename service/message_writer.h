// The bytes of multi-line replies: a gathering stream that turns many small
// pieces into few large sends (with optional dot-stuffing), and the one
// streaming writer of a message's text for RETR and TOP.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace tarnel {

// Where a stream's bytes go: true when every byte was sent.
using ByteSink = std::function<bool(std::span<const char>)>;

// Collects written bytes in `buffer` and hands them to the sink whenever the
// buffer fills and on Finish. With dot-stuffing, every line that begins with
// "." gets one more "." in front, the line state surviving across writes.
class ReplyStream {
 public:
  ReplyStream(std::span<char> buffer, ByteSink sink, bool dot_stuffing);

  // False once any send of this stream has failed.
  bool Write(std::string_view bytes);
  // Appends the multi-line terminator ".\r\n" (never stuffed) and flushes.
  // Tried even after a failed send; true only when it went out.
  bool Finish();

  // True before the first byte and after a written LF.
  bool AtLineStart() const { return at_line_start_; }

 private:
  void Put(std::string_view bytes);
  bool SendBuffered();

  std::span<char> buffer_;
  std::size_t used_ = 0;
  ByteSink sink_;
  bool dot_stuffing_;
  bool at_line_start_ = true;
  bool failed_ = false;
};

// RETR sends the whole message; TOP passes its line count instead.
inline constexpr int kWholeMessage = -1;

enum class TransferEnd {
  Complete,    // every byte that was due went out (TOP: up to its last line)
  ReadFailed,  // the file could not be read to its end
  SendFailed,  // the connection failed
};

// Sends the first `size` bytes of the open file `fd` through `out`, read in
// chunks of chunk.size() bytes: zero bytes become spaces; a chunk that is not
// the last ends before its trailing CR and LF bytes, which start the next
// one (unless the chunk holds nothing else); while more than
// kTransferPauseThreshold bytes remain, each chunk waits `pause` (none when
// zero). TOP
// (line_count != kWholeMessage) sends the header up to its empty line and
// then line_count body lines ended by CR LF. Text that does not end in LF
// gets CR LF. Does not send the terminator.
TransferEnd SendMessageText(int fd, std::uint64_t size, int line_count, std::span<char> chunk,
                            std::chrono::milliseconds pause, ReplyStream& out);

}  // namespace tarnel
