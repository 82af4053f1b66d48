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

#include "inotify_events.h"
#include "mail_sorter.h"
#include "pop_server.h"
#include "unique_fd.h"

namespace tarnel {
namespace {

// Names created, removed or moved in Drop, files whose writer closed them,
// and Drop itself removed or moved away (replaced by a new folder).
constexpr std::uint32_t kDropEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kDropGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

// Sleeps until the stop begins, `watch` reports a change, or `timeout`
// passes.
void WaitForChangeOrStop(PopServer& server, int watch, std::chrono::milliseconds timeout) {
  std::array<pollfd, 2> waits{{{server.StopDescriptor(), POLLIN, 0}, {watch, POLLIN, 0}}};
  while (::poll(waits.data(), waits.size(), static_cast<int>(timeout.count())) < 0 &&
         errno == EINTR) {
  }
}

// The inotify watch on Drop. A Drop folder that is removed or moved away
// (`mv Drop Drop.old; mkdir Drop`) takes its watch along; the watch is then
// put on whatever folder has the Drop path now, as soon as there is one.
class DropWatch {
 public:
  DropWatch(PopServer& server) : server_(server), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  // False when the watch cannot be set up.
  bool Start() { return fd_ && Add(); }
  int fd() const { return fd_.get(); }
  bool Watching() const { return watch_ >= 0; }

  // Takes every pending event off the watch, so the next wait sleeps until
  // a new change; notices a Drop folder that went away and watches its
  // successor.
  void Rearm() {
    DrainInotify(fd_.get(), [this](const inotify_event& event, std::string_view) {
      if (event.wd == watch_ && (event.mask & kDropGone) != 0) Lost();
    });
    if (!Watching() && Add()) {
      server_.Log().WriteLog(LogCategory::Info, kServiceUser, kServiceAddress,
                             "Watching the new Drop folder " + server_.Drop());
    }
  }

 private:
  bool Add() {
    watch_ = ::inotify_add_watch(fd_.get(), server_.Drop().c_str(), kDropEvents);
    return watch_ >= 0;
  }
  void Lost() {
    ::inotify_rm_watch(fd_.get(), watch_);
    watch_ = -1;
    server_.Log().LogError("The Drop folder " + server_.Drop() + " was removed or moved away");
  }

  PopServer& server_;
  UniqueFd fd_;
  int watch_ = -1;
};

}  // namespace

void MailFilter(PopServer& server) {
  server.SetWatcherRunning(true);
  DropWatch watch(server);
  if (!watch.Start()) {
    server.Log().LogError("Error In MailFilter()");
    server.SetWatcherRunning(false);
    return;
  }
  MailSorter sorter({server.MailBox(), server.Drop(), server.Backup(), server.FilterPath()},
                    server.Log());
  const auto stopping = [&server] { return server.Stopping(); };
  sorter.Recover();
  sorter.ScanDrop(stopping);
  while (!server.Stopping()) {
    // Without a watch (Drop replaced, the new one not there yet) look again soon.
    WaitForChangeOrStop(server, watch.fd(), watch.Watching() ? kWatcherTimeout : kSettleDelay);
    watch.Rearm();
    // Let a writer finish before the scan; a stop cuts the wait short.
    if (!server.WaitWhileRunning(kSettleDelay)) break;
    // After the settle delay, so a pause that came during it holds this scan too.
    server.RunGate().WaitOpen();
    if (server.Stopping()) break;
    // No lock is held while sorting: a copy appears under its final name
    // only once complete (rename of a flushed file), so a session listing
    // the folder meanwhile sees each message whole or not at all, and the
    // sessions' active-user table is none of the sorter's business.
    sorter.ScanDrop(stopping);
  }
  sorter.FlushBatch();
  server.SetWatcherRunning(false);
}

}  // namespace tarnel
