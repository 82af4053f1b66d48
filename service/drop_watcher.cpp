#include "drop_watcher.h"

#include <poll.h>

#include "pop_server.h"

namespace tarnel {

// Placeholder until the sorter lands: waits for the stop.
void MailFilter(PopServer& server) {
  server.SetWatcherRunning(true);
  pollfd stop{server.StopDescriptor(), POLLIN, 0};
  while (!server.Stopping()) ::poll(&stop, 1, -1);
  server.SetWatcherRunning(false);
}

}  // namespace tarnel
