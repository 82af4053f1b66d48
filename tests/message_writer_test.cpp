#include "message_writer.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tarnel_limits.h"
#include "test_support.h"
#include "unique_fd.h"

namespace tarnel {
namespace {

using test::TempFolder;
using test::WriteFile;

// A fake connection: records every send, and fails from send `fail_at` on.
struct FakeConnection {
  std::string received;
  std::size_t sends = 0;
  std::size_t fail_at = SIZE_MAX;

  ByteSink Sink() {
    return [this](std::span<const char> bytes) {
      if (sends++ >= fail_at) return false;
      received.append(bytes.data(), bytes.size());
      return true;
    };
  }
};

struct Transfer {
  std::string wire;  // what the client received, terminator included
  TransferEnd end;
  std::size_t sends;
};

// Sends `text` as RETR (kWholeMessage) or TOP through a fake connection.
Transfer Send(const std::string& text, int line_count, std::uint64_t size_claimed = UINT64_MAX,
              std::size_t fail_at = SIZE_MAX,
              std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
  TempFolder folder;
  const std::string path = folder / "m.eml";
  WriteFile(path, text);
  const UniqueFd file(::open(path.c_str(), O_RDONLY));
  std::vector<char> chunk(kChunkSize);
  std::vector<char> gather(kChunkSize);
  FakeConnection connection;
  connection.fail_at = fail_at;
  ReplyStream out(gather, connection.Sink(), true);
  const std::uint64_t size = size_claimed == UINT64_MAX ? text.size() : size_claimed;
  const TransferEnd end = SendMessageText(file.get(), size, line_count, chunk, pause, out);
  out.Finish();
  return {connection.received, end, connection.sends};
}

TEST(MessageWriterTest, RetrSendsTheStoredTextWithTheLineRules) {
  struct Case {
    const char* name;
    std::string stored;
    std::string sent;  // before the terminator
  };
  const std::vector<Case> cases = {
      {"empty file", "", ""},
      {"ends in CR LF", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"no final line end", "a\r\nb", "a\r\nb\r\n"},
      {"ends in LF alone", "a\nb\n", "a\nb\n"},
      {"zero bytes", std::string("a\0b\r\n\0", 6), "a b\r\n \r\n"},
      {"dot lines are stuffed", ".\r\n..\r\nx.y\r\n.end", "..\r\n...\r\nx.y\r\n..end\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transfer transfer = Send(c.stored, kWholeMessage);
    EXPECT_EQ(transfer.end, TransferEnd::Complete);
    EXPECT_EQ(transfer.wire, c.sent + ".\r\n");
  }
}

TEST(MessageWriterTest, LargeMessageCrossesChunksIntactAndInFewSends) {
  // The CR of a CR LF pair is byte 65536, and a dot line starts the next chunk.
  std::string stored(kChunkSize - 1, 'x');
  stored += "\r\n.dot\r\n";
  stored += std::string(3 * kChunkSize, 'y');
  std::string expected = stored;
  expected.insert(kChunkSize + 1, ".");
  // The pause changes when the bytes go, never which.
  for (const auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(1)}) {
    const Transfer transfer = Send(stored, kWholeMessage, UINT64_MAX, SIZE_MAX, pause);
    EXPECT_EQ(transfer.end, TransferEnd::Complete) << pause.count();
    EXPECT_EQ(transfer.wire, expected + "\r\n.\r\n") << pause.count();
    EXPECT_LE(transfer.sends, 6u) << pause.count();
  }
}

TEST(MessageWriterTest, ChunkOfLineEndsAloneStillAdvances) {
  std::string stored;
  while (stored.size() < kChunkSize + 10) stored += "\r\n";
  stored += "tail";
  const Transfer transfer = Send(stored, kWholeMessage);
  EXPECT_EQ(transfer.end, TransferEnd::Complete);
  EXPECT_EQ(transfer.wire, stored + "\r\n.\r\n");
}

TEST(MessageWriterTest, TopSendsHeaderAndCountedBodyLines) {
  const std::string message = "Subject: s\r\nX: y\r\n\r\nline 1\r\n.line 2\r\n";
  struct Case {
    int lines;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {0, "Subject: s\r\nX: y\r\n\r\n"},
      {-5, "Subject: s\r\nX: y\r\n\r\n"},
      {1, "Subject: s\r\nX: y\r\n\r\nline 1\r\n"},
      {3, "Subject: s\r\nX: y\r\n\r\nline 1\r\n..line 2\r\n"},
      {99, "Subject: s\r\nX: y\r\n\r\nline 1\r\n..line 2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(Send(message, c.lines).wire, c.sent + ".\r\n");
  }
  // Without an empty line the whole message is the header; a last line
  // without its end gets one.
  EXPECT_EQ(Send("Subject: s\r\nno end", 0).wire, "Subject: s\r\nno end\r\n.\r\n");
}

TEST(MessageWriterTest, TopFindsTheHeaderEndAcrossAChunkBoundary) {
  std::string header = "Subject: " + std::string(kChunkSize - 11, 'h');
  ASSERT_EQ(header.size() + 2, kChunkSize);  // the empty line starts the second chunk
  const std::string message = header + "\r\n\r\nbody 1\r\nbody 2\r\n";
  EXPECT_EQ(Send(message, 1).wire, header + "\r\n\r\nbody 1\r\n.\r\n");
}

TEST(MessageWriterTest, FailuresStopTheTransfer) {
  // A file shorter than its recorded size ends early, with a line end.
  const Transfer short_file = Send("abc", kWholeMessage, 10);
  EXPECT_EQ(short_file.end, TransferEnd::ReadFailed);
  EXPECT_EQ(short_file.wire, "abc\r\n.\r\n");

  const Transfer broken = Send(std::string(3 * kChunkSize, 'z'), kWholeMessage, UINT64_MAX, 0);
  EXPECT_EQ(broken.end, TransferEnd::SendFailed);
  EXPECT_EQ(broken.wire, "");
}

}  // namespace
}  // namespace tarnel
