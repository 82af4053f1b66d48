#include "mail_sorter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "atomic_file.h"
#include "envelope.h"
#include "filter_table.h"
#include "unique_fd.h"

namespace tarnel {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// Stem of the hidden names of copies under way.
constexpr std::string_view kTemporaryStem = "tarnel";
constexpr mode_t kFolderMode = 0700;

// Recipient table entries: an address and its terminating 0.
constexpr std::size_t kRecipientSize = kMaxRecipientAddress + 1;

// Lease breaks are signalled to the lease holder; SIGURG is ignored by
// default, so a writer opening the file during the check cannot kill us.
constexpr int kLeaseBreakSignal = SIGURG;

// True when another process has the file open for writing: a read lease is
// refused then. Where leases are unsupported the answer is "no".
bool OpenForWriting(int fd) {
  if (::fcntl(fd, F_SETSIG, kLeaseBreakSignal) != 0) return false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno == EAGAIN;
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  return false;
}

// The message's delivery order key: its birth time where the file system
// keeps one, else its modification time.
timespec OrderTime(int fd) {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &status) != 0) return {};
  const statx_timestamp& time =
      (status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime : status.stx_mtime;
  return {static_cast<time_t>(time.tv_sec), static_cast<long>(time.tv_nsec)};
}

// Reads up to `buffer.size()` bytes from the start of `fd`; -1 on error.
ssize_t ReadFront(int fd, std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                                static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(filled);
}

enum class CopyResult { Done, ReadFailed, WriteFailed };

// Copies `from` (from `offset` to its end) to the end of `to`, chunk by chunk.
CopyResult CopyRest(int from, off_t offset, int to, std::span<std::byte> chunk) {
  for (;;) {
    const ssize_t got = ::pread(from, chunk.data(), chunk.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return CopyResult::ReadFailed;
    if (got == 0) return CopyResult::Done;
    const std::string_view data(reinterpret_cast<const char*>(chunk.data()),
                                static_cast<std::size_t>(got));
    if (!WriteAll(to, data)) return CopyResult::WriteFailed;
    offset += got;
  }
}

SortResult MoveToBadmail(PopServer& server, const std::string& path, const std::string& name) {
  server.Log().LogError("Bad Mail: " + name);
  const std::string badmail = server.MailBox() + "/Badmail";
  ::mkdir(badmail.c_str(), kFolderMode);
  FolderFlush written;
  if (CopyFileReplacing(server, path, badmail + "/" + name, written) && written.Flush()) {
    ::unlink(path.c_str());
  } else {
    server.Log().LogError("In copy Badmail.");
  }
  return SortResult::BadMail;
}

// What TakeEnvelope leaves: the header's length once its envelope lines are
// out, and how many recipient entries it filled.
struct Envelope {
  std::size_t header_size = 0;  // bytes kept at the front of the header buffer
  std::size_t recipients = 0;
};

std::size_t CountReceivers(std::string_view header) {
  std::size_t count = 0;
  for (std::size_t line = 0; line < header.size();) {
    const std::size_t end = header.find(kLineEnd, line) + kLineEnd.size();
    if (header.substr(line).starts_with(kEnvelopeReceiverPrefix)) ++count;
    line = end;
  }
  return count;
}

// Walks the header's lines (each ends in CR LF), stores every "x-receiver: "
// address in `table` and moves every other non-envelope line up to close the gaps.
Envelope TakeEnvelope(PopServer& server, char* header, std::size_t size, char* table) {
  Envelope envelope;
  for (std::size_t line = 0; line < size;) {
    const std::string_view rest(header + line, size - line);
    const std::size_t length = rest.find(kLineEnd);
    const std::size_t end = line + length + kLineEnd.size();
    if (rest.starts_with(kEnvelopeReceiverPrefix)) {
      const std::string_view address = rest.substr(kEnvelopeReceiverPrefix.size(), length - kEnvelopeReceiverPrefix.size());
      if (address.size() > kMaxRecipientAddress) {
        server.Log().LogError("Mail too long");
      } else {
        std::memcpy(table + envelope.recipients * kRecipientSize, address.data(), address.size());
      }
      ++envelope.recipients;
    } else if (!rest.starts_with(kEnvelopeSenderPrefix)) {
      std::memmove(header + envelope.header_size, header + line, end - line);
      envelope.header_size += end - line;
    }
    line = end;
  }
  return envelope;
}

// Delivers to every user of every recipient; false when any delivery failed
// in a way a later attempt may mend.
bool DeliverToUsers(PopServer& server, const FilterTable& filter, int source, off_t body_offset,
                    std::string_view header, const char* table, std::size_t recipients,
                    const std::string& name, const timespec& order_time,
                    std::span<std::byte> chunk, FolderFlush& written) {
  bool all_delivered = true;
  for (std::size_t entry = 0; entry < recipients; ++entry) {
    const std::string_view address(table + entry * kRecipientSize);
    for (const std::string_view user : filter.Route(address)) {
      const std::string folder = server.MailBox() + "/" + std::string(user);
      Delivery delivery = Delivery::AlreadyThere;  // a too long path can never be written
      if (folder.size() <= kMaxPathLength) {
        ::mkdir(folder.c_str(), kFolderMode);
        delivery = WriteMailToUserDir(server, source, body_offset, header, folder, name,
                                      order_time, chunk, written);
      }
      if (delivery != Delivery::Written) server.Log().LogError("Erro Write Mailt to UserDir");
      if (delivery == Delivery::Failed) all_delivered = false;
    }
  }
  return all_delivered;
}

}  // namespace

void FolderFlush::Add(const std::string& folder) {
  if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) {
    folders_.push_back(folder);
  }
}

bool FolderFlush::Flush() {
  bool flushed = true;
  for (const std::string& folder : folders_) flushed = SyncFolder(folder) && flushed;
  folders_.clear();
  return flushed;
}

SortResult LoadHeader(PopServer& server, const std::string& path, const std::string& name,
                      FolderFlush& written) {
  // Without a MailBox root every folder would land in the file system's root.
  if (server.MailBox().empty()) {
    server.Log().LogError("Erro Write Mailt to UserDir");
    return SortResult::Kept;
  }
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return SortResult::Kept;
  }
  if (OpenForWriting(file.get())) return SortResult::Kept;
  const timespec order_time = OrderTime(file.get());

  MemoryBlock buffer = server.AllocMemory(kHeaderWindow + 1);
  if (!buffer) return SortResult::Kept;
  char* header = buffer.As<char>();
  const ssize_t read = ReadFront(file.get(), {header, kHeaderWindow});
  if (read < 0) return SortResult::Kept;

  const std::size_t end = std::string_view(header, static_cast<std::size_t>(read)).find(kHeaderEnd);
  if (end == std::string_view::npos) {
    file.reset();
    return MoveToBadmail(server, path, name);
  }
  // The header lines with the last one's line end; the empty line starts the body part.
  const std::size_t header_size = end + kLineEnd.size();

  const std::size_t receivers = CountReceivers({header, header_size});
  MemoryBlock table;
  if (receivers > 0) {
    table = server.AllocMemory(receivers * kRecipientSize);
    if (!table) {
      server.Log().LogError("In LoadHeader() Alloc Error");
      return SortResult::Kept;
    }
  }
  const Envelope envelope = TakeEnvelope(server, header, header_size, table.As<char>());

  FilterTable filter;
  std::string problem;
  if (!filter.Load(server.FilterPath(), problem)) {
    server.Log().LogError("Cannot Load Filterfile");
    return SortResult::Kept;
  }
  MemoryBlock chunk = server.AllocMemory(kChunkSize);
  if (!chunk) {
    server.Log().LogError("In LoadHeader() Alloc Error");
    return SortResult::Kept;
  }
  const bool delivered = DeliverToUsers(
      server, filter, file.get(), static_cast<off_t>(header_size), {header, envelope.header_size},
      table.As<const char>(), envelope.recipients, name, order_time, {chunk.data(), chunk.size()},
      written);
  return delivered ? SortResult::Sorted : SortResult::Kept;
}

Delivery WriteMailToUserDir(PopServer& server, int source, off_t body_offset,
                            std::string_view header, const std::string& folder,
                            const std::string& name, const timespec& order_time,
                            std::span<std::byte> chunk, FolderFlush& written) {
  const std::string target = folder + "/" + name;
  if (::access(target.c_str(), F_OK) == 0) return Delivery::AlreadyThere;  // spares the copy
  TemporaryFile copy(folder, kTemporaryStem);
  if (!copy || !WriteAll(copy.fd(), header)) return Delivery::Failed;
  switch (CopyRest(source, body_offset, copy.fd(), chunk)) {
    case CopyResult::Done: break;
    case CopyResult::ReadFailed: return Delivery::Failed;
    case CopyResult::WriteFailed:
      server.Log().LogError("In WriteMailToUserDir() WriteFileError");
      return Delivery::Failed;
  }
  const timespec times[2] = {{0, UTIME_OMIT}, order_time};
  if (::futimens(copy.fd(), times) != 0 || ::fsync(copy.fd()) != 0) return Delivery::Failed;

  if (!copy.LinkTo(target)) return errno == EEXIST ? Delivery::AlreadyThere : Delivery::Failed;
  // The final name now holds the copy; the hidden name goes with `copy`.
  written.Add(folder);
  return Delivery::Written;
}

bool CopyFileReplacing(PopServer& server, const std::string& from, const std::string& to,
                       FolderFlush& written) {
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  MemoryBlock chunk = server.AllocMemory(kChunkSize);
  const std::string folder = ParentFolder(to);
  TemporaryFile copy(folder, kTemporaryStem);
  if (!source || !chunk || !copy) return false;
  if (CopyRest(source.get(), 0, copy.fd(), {chunk.data(), chunk.size()}) != CopyResult::Done ||
      ::fsync(copy.fd()) != 0 || !copy.Close() || !copy.RenameTo(to)) {
    return false;
  }
  written.Add(folder);
  return true;
}

}  // namespace tarnel
