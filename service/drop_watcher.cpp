#include "drop_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail_sorter.h"
#include "maildrop.h"
#include "pop_server.h"
#include "unique_fd.h"

namespace tarnel {
namespace {

// Names created, removed or moved in Drop, and files whose writer closed them.
constexpr std::uint32_t kDropEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR;

// Sleeps until the stop begins, `watch` (if any) reports a change, or
// `timeout` passes; true when the server is stopping.
bool WaitForChangeOrStop(PopServer& server, int watch, std::chrono::milliseconds timeout) {
  std::array<pollfd, 2> waits{{{server.StopDescriptor(), POLLIN, 0}, {watch, POLLIN, 0}}};
  const nfds_t count = watch >= 0 ? 2 : 1;
  while (::poll(waits.data(), count, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
  }
  return server.Stopping();
}

// Takes every pending event off the watch, so the next wait sleeps until a new change.
void Rearm(int watch) {
  alignas(inotify_event) std::array<char, 4096> events;
  while (::read(watch, events.data(), events.size()) > 0) {
  }
}

bool IsMessageFile(int folder, const dirent& entry) {
  if (!IsMessageName(entry.d_name)) return false;
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
  struct stat status {};
  return ::fstatat(folder, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(status.st_mode);
}

// Sorted messages that leave Drop once the folders of their copies are on disk.
class Removals {
 public:
  explicit Removals(PopServer& server) : server_(server) {}
  ~Removals() { Finish(); }
  Removals(const Removals&) = delete;
  Removals& operator=(const Removals&) = delete;

  FolderFlush& Written() { return written_; }
  void Add(std::string path) {
    paths_.push_back(std::move(path));
    if (paths_.size() >= kRemovalBatch) Finish();
  }
  // A folder that cannot be flushed keeps the batch in Drop; the next scan
  // finds its copies already there and delivers nothing twice.
  void Finish() {
    if (written_.Flush()) {
      const auto logins = server_.Users().HoldLogins();
      for (const std::string& path : paths_) ::unlink(path.c_str());
    }
    paths_.clear();
  }

 private:
  PopServer& server_;
  FolderFlush written_;
  std::vector<std::string> paths_;
};

}  // namespace

bool ScanDrop(PopServer& server) {
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(server.Drop().c_str()), ::closedir);
  if (!folder) return false;
  Removals removals(server);
  bool found = false;
  while (const dirent* entry = ::readdir(folder.get())) {
    if (!IsMessageFile(::dirfd(folder.get()), *entry)) continue;
    found = true;
    const std::string name = entry->d_name;
    std::string path = server.Drop() + "/" + name;
    bool sorted = false;
    {
      const auto logins = server.Users().HoldLogins();
      sorted = LoadHeader(server, path, name, removals.Written()) == SortResult::Sorted;
      if (sorted && !server.Backup().empty()) {
        CopyFileReplacing(server, path, server.Backup() + "/" + name, removals.Written());
      }
    }
    if (sorted) removals.Add(std::move(path));
    if (server.Stopping()) break;  // the rest waits for the next run
  }
  return found;
}

void MailFilter(PopServer& server) {
  server.SetWatcherRunning(true);
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch || ::inotify_add_watch(watch.get(), server.Drop().c_str(), kDropEvents) < 0) {
    server.Log().LogError("Error In MailFilter()");
    server.SetWatcherRunning(false);
    return;
  }
  ScanDrop(server);
  while (!server.Stopping()) {
    WaitForChangeOrStop(server, watch.get(), kWatcherTimeout);
    Rearm(watch.get());
    // Let a writer finish before the scan; a stop cuts the wait short.
    if (WaitForChangeOrStop(server, -1, kSettleDelay)) break;
    // After the settle delay, so a pause that came during it holds this scan too.
    server.RunGate().WaitOpen();
    if (server.Stopping()) break;
    ScanDrop(server);
  }
  watch.reset();
  server.SetWatcherRunning(false);
}

}  // namespace tarnel
