// The Drop folder watcher: sorts every message dropped into Drop.
#pragma once

namespace tarnel {

class PopServer;

// Thread body: watches Drop until the server stops. Sets and clears the
// server's watcher running flag.
void MailFilter(PopServer& server);

}  // namespace tarnel
