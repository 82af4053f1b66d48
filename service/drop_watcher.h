// The Drop folder watcher: wakes the sorter for every message dropped into Drop.
#pragma once

namespace tarnel {

class PopServer;

// Thread body: settles what a crash left (MailSorter::Recover), then sorts
// Drop at once, within about half a second of every change in it, and at
// least every kWatcherTimeout, until the server stops. Sets and clears the
// server's watcher running flag.
void MailFilter(PopServer& server);

}  // namespace tarnel
