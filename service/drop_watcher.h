// The Drop folder watcher: sorts every message dropped into Drop.
#pragma once

namespace tarnel {

class PopServer;

// Thread body: watches Drop until the server stops. Sets and clears the
// server's watcher running flag.
void MailFilter(PopServer& server);

// Sorts every "*.eml" file in Drop, one at a time under the table lock; a
// sorted file is copied to Backup (when set) and removed from Drop. False
// when Drop held no such file or could not be listed.
bool ScanDrop(PopServer& server);

}  // namespace tarnel
