// Sorting of the messages dropped into Drop: each message's envelope lines
// ("x-sender: ", "x-receiver: ") are read from its header and left out, and
// a copy goes into the mailbox folder of every user that filter.txt gives
// for its recipients; a message that reaches nobody goes to
// MailBox/Badmail. Works on folders and the log only, so it runs (and is
// tested) without the POP3 server.
//
// A message is delivered in three steps, so that a crash (kill -9) at any
// moment neither loses, halves nor repeats it:
//  1. every copy (users, Badmail, Backup) is written and flushed under a
//     hidden pending name, ".tarnel-p-<hash of the Drop name>-<final name>.new";
//  2. the Drop file is renamed into Drop/.tarnel-sorted: the commit point;
//  3. each pending copy is renamed to its final name (never replacing one).
// The folders are flushed per batch of messages, and only then are the
// files in .tarnel-sorted removed. At start, Recover finishes step 3 for
// committed messages after a process restart, and sorts them again (copies
// already there are recognised) after a reboot, when unflushed folder
// entries may be gone; pending copies of uncommitted messages are removed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "logger.h"

namespace tarnel {

struct DroppedMessage;
struct CopyTarget;

// The folders and files sorting works on, as configured.
struct SortFolders {
  std::string mailbox;  // root of the users' folders and of Badmail
  std::string drop;
  std::string backup;  // empty: no backup copies
  std::string filter_path;
};

// Hidden sub-folder of Drop that holds sorted messages until the folders of
// their copies are flushed; the scan of Drop never looks into it.
inline constexpr std::string_view kSortedFolderName = ".tarnel-sorted";
// The kernel's id of this boot, kept in the sorted folder to tell a restart
// of the service from a reboot.
inline constexpr std::string_view kBootIdFileName = "boot-id";

enum class SortResult {
  Sorted,   // every copy is in place and the message has left the scanned set
  Kept,     // not handled now (still being written, filter.txt unreadable,
            // a copy could not be written, ...): it stays in Drop
  BadMail,  // moved to MailBox/Badmail
};

// Whether `name` can be stored and served as it is: 1 to kMaxMessageNameLength
// bytes of printable ASCII (RFC 1939's unique-id rule: 0x21 to 0x7E), ends in
// ".eml" and does not start with "." (names beginning with "." are this
// program's temporary files).
bool IsDeliverableName(std::string_view name);

// The name a message dropped as `dropped` is delivered under: `dropped`
// itself when deliverable, else a name derived from it (unsafe bytes made
// "_", shortened, with a hash of the whole name so that it stays unique and
// the same for every attempt). `attempt` > 0 gives the attempt-th
// alternative, for a folder that already holds other content under the
// first name.
std::string DeliveryName(std::string_view dropped, unsigned attempt);

// The hidden name under which the copy of the message dropped as `dropped`
// is written before it gets its final name `final_name`.
std::string PendingName(std::string_view dropped, std::string_view final_name);

// Logs a condition that may repeat at every scan (disk full, an unwritable
// folder, an unreadable filter.txt) once when it starts and once when a
// whole scan no longer meets it.
class ConditionLog {
 public:
  explicit ConditionLog(Logger& log) : log_(log) {}
  // ERR line `text` unless the previous scan met it too.
  void Report(std::string text);
  // Ends a scan: an INF line "Resolved: <text>" for each condition met by
  // the previous scan and not by this one.
  void EndScan();

 private:
  Logger& log_;
  std::set<std::string> previous_;
  std::set<std::string> current_;
};

class MailSorter {
 public:
  MailSorter(SortFolders folders, Logger& log);
  ~MailSorter();  // flushes the open batch
  MailSorter(const MailSorter&) = delete;
  MailSorter& operator=(const MailSorter&) = delete;

  // Run once before the first scan, while no copy is being written: settles
  // the messages a crash left in the sorted folder (see above), removes
  // stale temporary files (pending and half-written copies in the mailbox
  // folders and Backup; tarnel-drop files in Drop not written to for
  // kStaleDropFileAge) and records the boot id.
  void Recover();

  // Sorts every "*.eml" file in Drop, one at a time; `stopping` is asked
  // after each file and ends the scan early. False when Drop held no such
  // file or could not be listed.
  bool ScanDrop(const std::function<bool()>& stopping);

  // Sorts the file `name` of Drop (see SortResult).
  SortResult SortFile(const std::string& name);

  // Flushes the folders written since the last flush and then removes the
  // messages sorted since then from the sorted folder. False when a folder
  // could not be flushed; the batch is kept and tried again at the next call.
  bool FlushBatch();

 private:
  SortResult Deliver(DroppedMessage& message, std::vector<CopyTarget>& targets);
  bool Prepare(DroppedMessage& message, CopyTarget& target);
  void Publish(const DroppedMessage& message, const CopyTarget& target);
  SortResult ToBadmail(DroppedMessage& message, std::string_view reason);
  bool RouteToUsers(const DroppedMessage& message, std::vector<CopyTarget>& targets);
  void SettleSorted(bool same_boot);
  std::size_t RemoveStaleFiles(bool same_boot);
  std::string SortedPath(std::string_view name) const;

  SortFolders folders_;
  Logger& log_;
  ConditionLog conditions_;
  std::vector<std::string> batch_folders_;
  std::vector<std::string> batch_sorted_;
};

}  // namespace tarnel
