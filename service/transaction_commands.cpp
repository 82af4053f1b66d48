#include "transaction_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "message_writer.h"
#include "pop_server.h"
#include "socket.h"

namespace tarnel {
namespace {

constexpr std::size_t kUidSuffixLength = 4;  // ".eml" drops out of the unique id
constexpr std::string_view kNotRemovedReply = "-ERR Some deleted messages not removed.\r\n";

SessionStep StepAfter(bool sent) { return sent ? SessionStep::Continue : SessionStep::End; }

bool Names(const Maildrop& maildrop, int number) {
  return number >= 1 && static_cast<std::uint32_t>(number) <= maildrop.count;
}

MessageEntry& EntryOf(Maildrop& maildrop, int number) {
  return maildrop.Entries()[static_cast<std::size_t>(number - 1)];
}

// The unique id of a message: its file name less its last four characters.
std::string_view UniqueId(const MessageEntry& entry) {
  const std::string_view name = entry.Name();
  return name.substr(0, name.size() - std::min(name.size(), kUidSuffixLength));
}

std::string MessagePath(const Maildrop& maildrop, const MessageEntry& entry) {
  std::string path = maildrop.folder;
  path += '/';
  path += entry.Name();
  return path;
}

SessionStep ReplyNoSuchMessage(PopServer& server, Socket& connection, int number,
                               std::string_view user) {
  return StepAfter(server.SendReply(
      connection, FormatText("-ERR Message %d does not exist.\r\n", number), user));
}

// A message that cannot be sent whole gets no terminator: the session ends,
// so the client sees a broken transfer instead of taking part of a message
// for all of it.
SessionStep CutTransfer(PopServer& server, Socket& connection, std::string_view user,
                        const std::string& reason) {
  server.Log().WriteLog(LogCategory::Error, user, connection.PeerAddress(), reason);
  return SessionStep::End;
}

ByteSink SinkOf(Socket& connection) {
  return [&connection](std::span<const char> bytes) { return connection.SendAll(bytes); };
}

}  // namespace

std::string FormatText(const char* format, ...) {
  std::array<char, kReplyLineSize> text{};
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text.data(), text.size(), format, arguments);
  va_end(arguments);
  if (length < 0) return {};
  return std::string(text.data(), std::min(static_cast<std::size_t>(length), text.size() - 1));
}

SessionStep SignOff(PopServer& server, Socket& connection, Maildrop& maildrop,
                    std::string_view user) {
  bool all_removed = true;
  for (const MessageEntry& entry : maildrop.Entries()) {
    if (!entry.deleted) continue;
    const std::string path = MessagePath(maildrop, entry);
    // A file someone else removed meanwhile is gone as asked.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
    const int error = errno;
    all_removed = false;
    server.Log().WriteLog(LogCategory::Error, user, connection.PeerAddress(),
                          "Cannot remove " + path + ": " + std::strerror(error) + ".");
  }
  // The reply tells the truth: a message not removed comes back at the next login.
  const std::string reply =
      all_removed
          ? FormatText("+OK Pop server at %s signing off.\r\n", server.ComputerName().c_str())
          : std::string(kNotRemovedReply);
  return StepAfter(server.SendReply(connection, reply, user));
}

SessionStep ResetMarks(PopServer& server, Socket& connection, Maildrop& maildrop,
                       std::string_view user) {
  const std::string reply = FormatText("+OK Maildrop has %u messages (%llu octets)\r\n",
                                       maildrop.count,
                                       static_cast<unsigned long long>(maildrop.total_octets));
  if (!server.SendReply(connection, reply, user)) return SessionStep::End;
  for (MessageEntry& entry : maildrop.Entries()) entry.deleted = false;
  maildrop.deleted_count = 0;
  maildrop.deleted_octets = 0;
  return SessionStep::Continue;
}

SessionStep MarkDeleted(PopServer& server, Socket& connection, Maildrop& maildrop, int number,
                        std::string_view user) {
  if (!Names(maildrop, number)) return ReplyNoSuchMessage(server, connection, number, user);
  MessageEntry& entry = EntryOf(maildrop, number);
  if (!entry.deleted) {
    entry.deleted = true;
    ++maildrop.deleted_count;
    maildrop.deleted_octets += entry.size;
  }
  return StepAfter(server.SendReply(
      connection, FormatText("+OK Message %d has been deleted.\r\n", number), user));
}

SessionStep RetrieveMessage(PopServer& server, Socket& connection, Maildrop& maildrop,
                            int number, int line_count, std::string_view user) {
  if (!Names(maildrop, number)) return ReplyNoSuchMessage(server, connection, number, user);
  const MessageEntry& entry = EntryOf(maildrop, number);
  if (maildrop.folder.size() + entry.Name().size() > kMessagePathLimit) {
    return SessionStep::End;
  }
  const UniqueFd file(
      ::open(MessagePath(maildrop, entry).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0) {
    server.SendReply(connection, FormatText("-ERR Message %d connot open.\r\n", number), user);
    return SessionStep::End;
  }
  const std::string reply = FormatText("+OK %llu octets\r\n",
                                       static_cast<unsigned long long>(entry.size));
  if (!server.SendReply(connection, reply, user)) return SessionStep::End;

  // The transfer's buffers exist only while it runs.
  MemoryBlock chunk = server.AllocMemory(kChunkSize);
  MemoryBlock gather = server.AllocMemory(kChunkSize);
  const std::string path = MessagePath(maildrop, entry);
  if (!chunk || !gather) {
    return CutTransfer(server, connection, user, "No memory to send " + path + ".");
  }
  ReplyStream out({gather.As<char>(), gather.size()}, SinkOf(connection), true);
  switch (SendMessageText(file.get(), static_cast<std::uint64_t>(status.st_size), line_count,
                          {chunk.As<char>(), chunk.size()}, server.Config().transfer_pause,
                          out)) {
    case TransferEnd::Complete: return StepAfter(out.Finish());
    case TransferEnd::SendFailed: return SessionStep::End;
    case TransferEnd::ReadFailed:
      return CutTransfer(server, connection, user, "Cannot read " + path + " to its end.");
  }
  return SessionStep::End;
}

SessionStep ListMessages(PopServer& server, Socket& connection, Maildrop& maildrop, int number,
                         bool uidl, std::string_view user) {
  if (number != 0) {
    if (!Names(maildrop, number)) return ReplyNoSuchMessage(server, connection, number, user);
    const MessageEntry& entry = EntryOf(maildrop, number);
    const std::string reply =
        uidl ? FormatText("+OK %d %.*s\r\n", number, static_cast<int>(UniqueId(entry).size()),
                          UniqueId(entry).data())
             : FormatText("+OK %d %llu\r\n", number,
                          static_cast<unsigned long long>(entry.size));
    return StepAfter(server.SendReply(connection, reply, user));
  }

  const std::string header = FormatText(
      "+OK %u messages (%llu octets)\r\n", maildrop.RemainingCount(),
      static_cast<unsigned long long>(maildrop.RemainingOctets()));
  if (!server.SendReply(connection, header, user)) return SessionStep::End;
  MemoryBlock gather = server.AllocMemory(kChunkSize);
  if (!gather) return SessionStep::End;
  ReplyStream out({gather.As<char>(), gather.size()}, SinkOf(connection), false);
  std::array<char, kListingLineSize> line{};
  for (std::uint32_t index = 0; index < maildrop.count; ++index) {
    const MessageEntry& entry = maildrop.Entries()[index];
    if (entry.deleted) continue;
    const int length =
        uidl ? std::snprintf(line.data(), line.size(), "%u %.*s\r\n", index + 1,
                             static_cast<int>(UniqueId(entry).size()), UniqueId(entry).data())
             : std::snprintf(line.data(), line.size(), "%u %llu\r\n", index + 1,
                             static_cast<unsigned long long>(entry.size));
    if (!out.Write({line.data(), static_cast<std::size_t>(length)})) return SessionStep::End;
  }
  return StepAfter(out.Finish());
}

}  // namespace tarnel
