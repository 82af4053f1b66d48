#include "mail_sorter.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <memory>
#include <span>

#include "atomic_file.h"
#include "envelope.h"
#include "message_name.h"
#include "filter_table.h"
#include "tarnel_limits.h"
#include "unique_fd.h"
#include "user_name.h"

namespace tarnel {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
// Pending copies: ".tarnel-p-<16 hex digits>-<final name>.new".
constexpr std::string_view kPendingPrefix = ".tarnel-p-";
constexpr std::string_view kPendingSuffix = ".new";
constexpr std::size_t kHashDigits = 16;
// Every temporary name of the service and of tarnel-drop starts so.
constexpr std::string_view kTemporaryPrefix = ".tarnel-";
constexpr std::string_view kDropTemporaryPrefix = ".tarnel-drop-";
constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kCopyMode = 0600;

// Lease breaks are signalled to the lease holder; SIGURG is ignored by
// default, so a writer opening the file during the check cannot kill us.
constexpr int kLeaseBreakSignal = SIGURG;

std::string Reason() { return std::strerror(errno); }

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

// The first kHashDigits hex digits of the SHA-256 of `text`.
std::string ShortHash(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t at = 0; hex.size() < kHashDigits; ++at) {
    hex += kDigits[digest[at] >> 4];
    hex += kDigits[digest[at] & 15];
  }
  return hex;
}

bool IsPrintable(char byte) { return byte >= 0x21 && byte <= 0x7E; }

// Renames `from` to `to` unless `to` exists; where the file system cannot
// do that in one step, links and unlinks.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Reads from `fd` at `offset` until `buffer` is full or the file ends; the
// bytes read, or -1.
ssize_t ReadAt(int fd, std::span<std::byte> buffer, off_t offset) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                                offset + static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(filled);
}

// Copies `from` (from `offset` to its end) to the end of `to`, chunk by chunk.
bool CopyRest(int from, off_t offset, int to, std::span<std::byte> chunk) {
  for (;;) {
    const ssize_t got = ReadAt(from, chunk, offset);
    if (got < 0) return false;
    if (got == 0) return true;
    if (!WriteAll(to, {reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(got)})) {
      return false;
    }
    offset += got;
  }
}

// The entries of `folder`, "." and ".." left out; empty when it cannot be listed.
std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

bool IsFolder(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsRegularFile(const std::string& path, struct stat& status) {
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

enum class HeaderStatus { Found, NoEnd, TooLarge, EnvelopeTooLarge, ReadFailed };

}  // namespace

// One dropped message while it is sorted.
struct DroppedMessage {
  std::string name;  // in Drop
  std::string path;
  UniqueFd file;
  off_t size = 0;
  timespec order_time{};
  std::string header;   // the header lines without the envelope lines
  off_t body_offset = 0;  // where the empty line after the header starts
  std::vector<std::string> recipients;
  std::vector<std::byte> chunk = std::vector<std::byte>(kChunkSize);
};

enum class TargetKind { User, Badmail, Backup };

// One copy of a message: where it goes and under which names.
struct CopyTarget {
  TargetKind kind;
  std::string user;  // log field: the user, or "-"
  std::string folder;
  std::string final_name;
  std::string pending;       // path of the flushed pending copy
  bool already_there = false;  // the folder holds this very message already
};

bool IsDeliverableName(std::string_view name) {
  return name.size() > kMessageSuffix.size() && name.size() <= kMaxMessageNameLength &&
         name.ends_with(kMessageSuffix) && name.front() != '.' &&
         std::all_of(name.begin(), name.end(), IsPrintable);
}

std::string DeliveryName(std::string_view dropped, unsigned attempt) {
  const bool as_is = IsDeliverableName(dropped);
  if (as_is && attempt == 0) return std::string(dropped);
  std::string stem(dropped.ends_with(kMessageSuffix)
                       ? dropped.substr(0, dropped.size() - kMessageSuffix.size())
                       : dropped);
  for (char& byte : stem) {
    if (!IsPrintable(byte)) byte = '_';
  }
  if (!stem.empty() && stem.front() == '.') stem.front() = '_';
  std::string suffix = as_is ? "" : "-" + ShortHash(dropped);
  if (attempt > 0) suffix += "-" + std::to_string(attempt);
  const std::size_t room = kMaxMessageNameLength - suffix.size() - kMessageSuffix.size();
  if (stem.size() > room) stem.resize(room);
  return stem + suffix + std::string(kMessageSuffix);
}

std::string PendingName(std::string_view dropped, std::string_view final_name) {
  return std::string(kPendingPrefix) + ShortHash(dropped) + "-" + std::string(final_name) +
         std::string(kPendingSuffix);
}

void ConditionLog::Report(std::string text) {
  if (!previous_.contains(text) && !current_.contains(text)) log_.LogError(text);
  current_.insert(std::move(text));
}

void ConditionLog::EndScan() {
  for (const std::string& text : previous_) {
    if (!current_.contains(text)) {
      log_.WriteLog(LogCategory::Info, kServiceUser, kServiceAddress, "Resolved: " + text);
    }
  }
  previous_ = std::move(current_);
  current_.clear();
}

namespace {

// Reads the header of `message` in chunks: keeps the header lines, takes the
// addresses of the "x-receiver: " lines and leaves the envelope lines out.
HeaderStatus ReadHeader(DroppedMessage& message, Logger& log) {
  std::string line;
  std::size_t envelope_bytes = 0;
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ReadAt(message.file.get(), message.chunk, offset);
    if (got < 0) return HeaderStatus::ReadFailed;
    if (got == 0) return HeaderStatus::NoEnd;
    std::string_view data(reinterpret_cast<const char*>(message.chunk.data()),
                          static_cast<std::size_t>(got));
    while (!data.empty()) {
      const std::size_t feed = data.find('\n');
      const std::size_t take = feed == std::string_view::npos ? data.size() : feed + 1;
      line.append(data.substr(0, take));
      data.remove_prefix(take);
      offset += static_cast<off_t>(take);
      if (line.size() > kMaxHeaderSize) return HeaderStatus::TooLarge;
      // Only CR LF ends a line; a bare LF belongs to it.
      if (feed == std::string_view::npos || !line.ends_with(kLineEnd)) continue;
      if (line == kLineEnd) {
        message.body_offset = offset - static_cast<off_t>(kLineEnd.size());
        return HeaderStatus::Found;
      }
      if (line.starts_with(kEnvelopeReceiverPrefix)) {
        envelope_bytes += line.size();
        std::string address = line.substr(kEnvelopeReceiverPrefix.size(),
                                          line.size() - kEnvelopeReceiverPrefix.size() - kLineEnd.size());
        if (address.size() > kMaxRecipientAddress) {
          log.LogError("Mail too long");
          address.clear();  // looked up as an empty address: the default way
        }
        message.recipients.push_back(std::move(address));
      } else if (line.starts_with(kEnvelopeSenderPrefix)) {
        envelope_bytes += line.size();
      } else {
        message.header += line;
        if (message.header.size() + kLineEnd.size() > kMaxHeaderSize) return HeaderStatus::TooLarge;
      }
      if (envelope_bytes > kMaxEnvelopeSize) return HeaderStatus::EnvelopeTooLarge;
      line.clear();
    }
  }
}

// The header a copy starts with and where in the dropped file the rest of
// it begins: the header without envelope and its body for a user, the
// whole file as it is for Badmail and Backup.
std::string_view CopyHeader(const DroppedMessage& message, TargetKind kind) {
  return kind == TargetKind::User ? std::string_view(message.header) : std::string_view();
}
off_t CopyStart(const DroppedMessage& message, TargetKind kind) {
  return kind == TargetKind::User ? message.body_offset : 0;
}

// Size of a target's copy: the header without envelope and the rest of the
// file for a user, the whole file for Badmail and Backup.
off_t CopySize(const DroppedMessage& message, TargetKind kind) {
  if (kind != TargetKind::User) return message.size;
  return static_cast<off_t>(message.header.size()) + message.size - message.body_offset;
}

// Whether the file at `path` holds exactly the copy of `message` for `kind`
// (its size already matched): an earlier attempt delivered it.
bool SameContent(DroppedMessage& message, TargetKind kind, const std::string& path) {
  UniqueFd existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!existing) return false;
  const std::string_view header = CopyHeader(message, kind);
  const off_t from = CopyStart(message, kind);
  std::string head(header.size(), '\0');
  if (ReadAt(existing.get(), {reinterpret_cast<std::byte*>(head.data()), head.size()}, 0) !=
          static_cast<ssize_t>(head.size()) ||
      head != header) {
    return false;
  }
  // Needed only here, when a file of the same name and size is found.
  std::vector<std::byte> compare(kChunkSize);
  for (off_t at = 0;;) {
    const ssize_t ours = ReadAt(message.file.get(), message.chunk, from + at);
    const ssize_t theirs = ReadAt(existing.get(), compare, static_cast<off_t>(header.size()) + at);
    if (ours < 0 || ours != theirs ||
        std::memcmp(message.chunk.data(), compare.data(), static_cast<std::size_t>(ours)) != 0) {
      return false;
    }
    if (ours == 0) return true;
    at += ours;
  }
}

}  // namespace

MailSorter::MailSorter(SortFolders folders, Logger& log)
    : folders_(std::move(folders)), log_(log), conditions_(log) {}

MailSorter::~MailSorter() { FlushBatch(); }

std::string MailSorter::SortedPath(std::string_view name) const {
  return folders_.drop + "/" + std::string(kSortedFolderName) + "/" + std::string(name);
}

bool MailSorter::ScanDrop(const std::function<bool()>& stopping) {
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(folders_.drop.c_str()), ::closedir);
  if (!folder) {
    conditions_.Report("Cannot list Drop " + folders_.drop + ": " + Reason());
    conditions_.EndScan();
    return false;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (!IsMessageName(name) || (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)) {
      continue;
    }
    found = true;
    SortFile(std::string(name));
    if (stopping()) break;  // the rest waits for the next run
  }
  FlushBatch();
  conditions_.EndScan();
  return found;
}

SortResult MailSorter::SortFile(const std::string& name) {
  DroppedMessage message;
  message.name = name;
  message.path = folders_.drop + "/" + name;
  // Without a MailBox root every folder would land in the file system's root.
  if (folders_.mailbox.empty()) {
    conditions_.Report("Erro Write Mailt to UserDir: no MailBox folder is set");
    return SortResult::Kept;
  }
  message.file.reset(::open(message.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status {};
  if (!message.file) {
    if (errno != ENOENT && errno != ELOOP) conditions_.Report("Cannot read " + message.path + ": " + Reason());
    return SortResult::Kept;
  }
  if (::fstat(message.file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return SortResult::Kept;
  if (OpenForWriting(message.file.get())) return SortResult::Kept;
  message.size = status.st_size;
  message.order_time = OrderTime(message.file.get());

  switch (ReadHeader(message, log_)) {
    case HeaderStatus::Found:
      break;
    case HeaderStatus::ReadFailed:
      conditions_.Report("Cannot read " + message.path + ": " + Reason());
      return SortResult::Kept;
    case HeaderStatus::NoEnd:
      return ToBadmail(message, "Bad Mail: " + name + ": no empty line ends its header");
    case HeaderStatus::TooLarge:
      return ToBadmail(message, "Bad Mail: " + name + ": header larger than " +
                                    std::to_string(kMaxHeaderSize) + " bytes");
    case HeaderStatus::EnvelopeTooLarge:
      return ToBadmail(message, "Bad Mail: " + name + ": envelope lines larger than " +
                                    std::to_string(kMaxEnvelopeSize) + " bytes");
  }
  if (message.recipients.empty()) return ToBadmail(message, "Bad Mail: " + name + ": no recipient");

  std::vector<CopyTarget> targets;
  if (!RouteToUsers(message, targets)) return SortResult::Kept;
  if (targets.empty()) return ToBadmail(message, "Bad Mail: " + name + ": no user for any recipient");
  if (!folders_.backup.empty()) {
    targets.push_back({TargetKind::Backup, std::string(kServiceUser), folders_.backup, {}, {}, false});
  }
  return Deliver(message, targets);
}

// Fills `targets` with one target per user the filter gives, logging each
// recipient that reaches nobody; false when filter.txt cannot be read.
bool MailSorter::RouteToUsers(const DroppedMessage& message, std::vector<CopyTarget>& targets) {
  FilterTable filter;
  std::string problem;
  if (!filter.Load(folders_.filter_path, problem)) {
    conditions_.Report("Cannot Load Filterfile " + folders_.filter_path + ": " + problem);
    return false;
  }
  const std::string name = DeliveryName(message.name, 0);
  for (const std::string& address : message.recipients) {
    const std::vector<std::string_view> users = filter.Route(address);
    if (users.empty()) log_.LogError("No user for " + address + " in " + message.name);
    for (const std::string_view user : users) {
      if (!IsValidUserName(user)) {
        log_.LogError("Invalid user name \"" + std::string(user) + "\" for " + address + " in " +
                      message.name);
        continue;
      }
      const std::string folder = folders_.mailbox + "/" + std::string(user);
      const bool seen = std::any_of(targets.begin(), targets.end(),
                                    [&](const CopyTarget& target) { return target.folder == folder; });
      if (seen) continue;  // a user reached twice gets one copy
      if (folder.size() + 1 + name.size() > kMessagePathLimit) {
        log_.WriteLog(LogCategory::Error, user, kServiceAddress,
                      "Path too long: " + folder + "/" + name);
        continue;
      }
      targets.push_back({TargetKind::User, std::string(user), folder, {}, {}, false});
    }
  }
  return true;
}

SortResult MailSorter::ToBadmail(DroppedMessage& message, std::string_view reason) {
  log_.LogError(reason);
  std::vector<CopyTarget> targets{
      {TargetKind::Badmail, std::string(kServiceUser), folders_.mailbox + "/" + std::string(kBadmailFolderName),
       {}, {}, false}};
  return Deliver(message, targets) == SortResult::Sorted ? SortResult::BadMail : SortResult::Kept;
}

// Writes every copy under its pending name, commits by moving the Drop file
// into the sorted folder, then gives the copies their names. Nothing is
// visible to a POP3 session before the commit, and a failure before it
// leaves no trace but the message in Drop.
SortResult MailSorter::Deliver(DroppedMessage& message, std::vector<CopyTarget>& targets) {
  const auto discard_pending = [&targets] {
    for (const CopyTarget& target : targets) {
      if (!target.pending.empty()) ::unlink(target.pending.c_str());
    }
    return SortResult::Kept;
  };
  for (std::size_t at = 0; at < targets.size(); ++at) {
    if (Prepare(message, targets[at])) continue;
    if (targets[at].kind == TargetKind::Backup) {  // a missing backup holds no mail back
      targets.erase(targets.begin() + static_cast<std::ptrdiff_t>(at--));
      continue;
    }
    return discard_pending();
  }
  const std::string sorted = SortedPath(message.name);
  if (::rename(message.path.c_str(), sorted.c_str()) != 0 &&
      (errno != ENOENT || ::mkdir(SortedPath("").c_str(), kFolderMode) != 0 ||
       ::rename(message.path.c_str(), sorted.c_str()) != 0)) {
    conditions_.Report("Cannot move " + message.path + " to " + sorted + ": " + Reason());
    return discard_pending();
  }
  for (const CopyTarget& target : targets) Publish(message, target);
  batch_sorted_.push_back(message.name);
  if (batch_sorted_.size() >= kSortBatch) FlushBatch();
  return SortResult::Sorted;
}

// Picks the copy's name (a folder that holds other content under the name
// gets the next alternative) and writes and flushes the pending copy; false,
// with the reason logged, when it cannot be written.
bool MailSorter::Prepare(DroppedMessage& message, CopyTarget& target) {
  const auto fail = [&](const std::string& what) {
    if (target.kind == TargetKind::Backup) {
      log_.LogError("Cannot write backup " + what);
    } else if (target.kind == TargetKind::Badmail) {
      conditions_.Report("In copy Badmail. " + what);
    } else {
      conditions_.Report("Erro Write Mailt to UserDir: user " + target.user + ": " + what);
    }
    return false;
  };
  if (target.kind != TargetKind::Backup && ::mkdir(target.folder.c_str(), kFolderMode) != 0 &&
      errno != EEXIST) {
    return fail(target.folder + ": " + Reason());
  }
  const off_t size = CopySize(message, target.kind);
  for (unsigned attempt = 0; target.final_name.empty(); ++attempt) {
    if (attempt == kDeliveryNameAttempts) return fail(target.folder + ": no free name for " + message.name);
    const std::string name = DeliveryName(message.name, attempt);
    const std::string path = target.folder + "/" + name;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno != ENOENT) return fail(path + ": " + Reason());
      target.final_name = name;
    } else if (S_ISREG(status.st_mode) && status.st_size == size &&
               SameContent(message, target.kind, path)) {
      target.final_name = name;
      target.already_there = true;
      return true;
    }
  }
  if (target.folder.size() + 1 + target.final_name.size() > kMessagePathLimit) {
    return fail(target.folder + "/" + target.final_name + ": path too long");
  }
  const std::string pending = target.folder + "/" + PendingName(message.name, target.final_name);
  UniqueFd copy(::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kCopyMode));
  if (!copy) return fail(pending + ": " + Reason());
  target.pending = pending;
  const std::string_view header = CopyHeader(message, target.kind);
  const off_t from = CopyStart(message, target.kind);
  const timespec times[2] = {{0, UTIME_OMIT}, message.order_time};
  if (!WriteAll(copy.get(), header) ||
      !CopyRest(message.file.get(), from, copy.get(), message.chunk) ||
      ::futimens(copy.get(), times) != 0 || ::fsync(copy.get()) != 0 || ::close(copy.release()) != 0) {
    const std::string reason = Reason();
    ::unlink(pending.c_str());
    target.pending.clear();
    return fail(pending + ": " + reason);
  }
  return true;
}

void MailSorter::Publish(const DroppedMessage& message, const CopyTarget& target) {
  if (target.already_there) return;  // delivered by an earlier attempt
  const std::string final_path = target.folder + "/" + target.final_name;
  if (!RenameNoReplace(target.pending, final_path)) {
    log_.WriteLog(LogCategory::Error, target.user, kServiceAddress,
                  "Erro Write Mailt to UserDir: " + final_path + ": " + Reason());
    ::unlink(target.pending.c_str());
    return;
  }
  if (std::find(batch_folders_.begin(), batch_folders_.end(), target.folder) == batch_folders_.end()) {
    batch_folders_.push_back(target.folder);
  }
  const std::string size = std::to_string(CopySize(message, target.kind));
  switch (target.kind) {
    case TargetKind::User:
      log_.WriteLog(LogCategory::Info, target.user, kServiceAddress,
                    "Delivered " + target.final_name + " (" + size + " bytes)");
      break;
    case TargetKind::Badmail:
      log_.WriteLog(LogCategory::Info, kServiceUser, kServiceAddress,
                    "Moved " + message.name + " to Badmail as " + target.final_name + " (" + size + " bytes)");
      break;
    case TargetKind::Backup:
      log_.WriteLog(LogCategory::Info, kServiceUser, kServiceAddress,
                    "Backup of " + message.name + " as " + target.final_name + " (" + size + " bytes)");
      break;
  }
}

bool MailSorter::FlushBatch() {
  bool flushed = true;
  for (const std::string& folder : batch_folders_) {
    if (!SyncFolder(folder)) {
      conditions_.Report("Cannot flush " + folder + ": " + Reason());
      flushed = false;
    }
  }
  if (!flushed) return false;
  for (const std::string& name : batch_sorted_) ::unlink(SortedPath(name).c_str());
  batch_folders_.clear();
  batch_sorted_.clear();
  return true;
}

void MailSorter::Recover() {
  const std::string sorted_folder = SortedPath("");
  ::mkdir(sorted_folder.c_str(), kFolderMode);
  const std::string boot_id_path = SortedPath(kBootIdFileName);
  const std::optional<std::string> stored = ReadWholeFile(boot_id_path, kBootIdSize);
  const std::optional<std::string> boot_id = ReadWholeFile(kBootIdPath, kBootIdSize);
  // After a reboot, folder entries that were not flushed may be gone.
  const bool same_boot = stored && boot_id && *stored == *boot_id;
  const std::size_t removed = RemoveStaleFiles(same_boot);
  SettleSorted(same_boot);
  if (removed > 0) {
    log_.WriteLog(LogCategory::Info, kServiceUser, kServiceAddress,
                  "Removed " + std::to_string(removed) + " stale temporary files");
  }
  if (boot_id && stored != boot_id && !WriteFileAtomically(boot_id_path, *boot_id, kCopyMode)) {
    log_.LogError("Cannot write " + boot_id_path + ": " + Reason());
  }
}

// Removes the temporary files a crash left: in the mailbox folders and
// Backup every one (only this service writes there), except that after a
// restart in the same boot the pending copies of committed messages get
// their final names instead; in Drop the tarnel-drop files that nobody has
// written to for kStaleDropFileAge. Returns how many it removed.
std::size_t MailSorter::RemoveStaleFiles(bool same_boot) {
  std::set<std::string> committed;  // hashes of the Drop names in the sorted folder
  for (const std::string& name : ListFolder(SortedPath(""))) {
    if (IsMessageName(name)) committed.insert(ShortHash(name));
  }
  std::vector<std::string> folders;
  if (!folders_.mailbox.empty()) {
    for (const std::string& user : ListFolder(folders_.mailbox)) {
      if (IsFolder(folders_.mailbox + "/" + user)) folders.push_back(folders_.mailbox + "/" + user);
    }
  }
  if (!folders_.backup.empty()) folders.push_back(folders_.backup);

  std::size_t removed = 0;
  const std::size_t fixed = kPendingPrefix.size() + kHashDigits + 1 + kPendingSuffix.size();
  for (const std::string& folder : folders) {
    for (const std::string& entry : ListFolder(folder)) {
      const std::string path = folder + "/" + entry;
      struct stat status {};
      if (!entry.starts_with(kTemporaryPrefix) || entry.ends_with(kMessageSuffix) ||
          !IsRegularFile(path, status)) {
        continue;
      }
      if (same_boot && entry.starts_with(kPendingPrefix) && entry.ends_with(kPendingSuffix) &&
          entry.size() > fixed &&
          committed.contains(entry.substr(kPendingPrefix.size(), kHashDigits))) {
        const std::string final_name =
            entry.substr(kPendingPrefix.size() + kHashDigits + 1, entry.size() - fixed);
        if (RenameNoReplace(path, folder + "/" + final_name)) {
          log_.WriteLog(LogCategory::Info, kServiceUser, kServiceAddress,
                        "Delivered " + final_name + " to " + folder + " after a restart");
          continue;
        }
      }
      if (::unlink(path.c_str()) == 0) ++removed;
    }
  }
  const auto now = std::chrono::system_clock::now();
  for (const std::string& entry : ListFolder(folders_.drop)) {
    const std::string path = folders_.drop + "/" + entry;
    struct stat status {};
    if (!entry.starts_with(kDropTemporaryPrefix) || !IsRegularFile(path, status)) continue;
    const auto written = std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec);
    if (now - written >= kStaleDropFileAge && ::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

// The messages a crash left in the sorted folder: after a restart in the
// same boot their copies are complete (RemoveStaleFiles named the pending
// ones), so once everything is on disk they go; after a reboot they return
// to Drop and are sorted again, the copies that reached the disk being
// recognised by their content.
void MailSorter::SettleSorted(bool same_boot) {
  std::vector<std::string> names;
  for (const std::string& name : ListFolder(SortedPath(""))) {
    if (IsMessageName(name)) names.push_back(name);
  }
  if (names.empty()) return;
  if (same_boot) {
    bool synced = true;
    for (const std::string& folder : {folders_.mailbox, folders_.backup}) {
      UniqueFd handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      synced = synced && (folder.empty() || (handle && ::syncfs(handle.get()) == 0));
    }
    if (!synced) return;  // they stay for the next start
    for (const std::string& name : names) ::unlink(SortedPath(name).c_str());
    return;
  }
  for (const std::string& name : names) {
    for (unsigned attempt = 0; attempt < kDeliveryNameAttempts; ++attempt) {
      if (RenameNoReplace(SortedPath(name), folders_.drop + "/" + DeliveryName(name, attempt))) {
        log_.WriteLog(LogCategory::Info, kServiceUser, kServiceAddress,
                      "Sorting " + name + " again after a reboot");
        break;
      }
      if (errno != EEXIST) break;
    }
  }
}

}  // namespace tarnel
