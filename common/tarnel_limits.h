// Every fixed limit of Tarnel's programs, named once with its reason.
#pragma once

#include <sys/socket.h>  // SOMAXCONN

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnel {

// --- Names, paths and files ----------------------------------------------

// Longest user name in bytes. A name is also a folder name under MailBox and
// one field of a userlist.txt line; 99 bytes is far beyond any real login and
// keeps every name in a fixed 100-byte field.
inline constexpr std::size_t kMaxUserNameLength = 99;
// Fixed text fields of the service: a user name, a listed message's file name
// or the computer name, with room for a terminating zero.
inline constexpr std::size_t kNameSize = kMaxUserNameLength + 1;
// Longest tarnel.ini value, and longest folder path the service builds under
// MailBox. The configuration tool saves values of at most this length, so
// whatever it writes the service reads back unchanged.
inline constexpr std::size_t kMaxPathLength = 259;
// Longest path (folder, "/" and file name) of a message a session lists; a
// longer one is left out of the listing (the sorter never delivers one), and
// RETR and TOP use the same bound, so every listed message can also be sent.
inline constexpr std::size_t kMessagePathLimit = 255;
// Longest recipient address the sorter takes from an envelope line and looks
// up in filter.txt, in bytes: far beyond the 64-byte local part and 255-byte
// domain that real addresses use in practice. A longer address is reported
// and goes the default way.
inline constexpr std::size_t kMaxRecipientAddress = 199;

// Largest tarnel.ini read: its few keys take a few kilobytes, so a larger
// file is a wrong one, refused with EFBIG rather than taken into memory.
inline constexpr std::size_t kMaxSettingsFileSize = 1024 * 1024;

// Largest file (tarnel.ini, userlist.txt, filter.txt) the administration
// tools read whole to edit it: far beyond any real one, so a larger file is
// refused with EFBIG rather than taken into memory or cut.
inline constexpr std::size_t kMaxEditedFileSize = 16 * 1024 * 1024;

// --- userlist.txt --------------------------------------------------------

// Longest password in bytes, for a login and for the tools alike: no POP3
// command line can carry a longer one (see kCommandLineSize), so the tools
// refuse to store one and a longer stored password never matches.
inline constexpr std::size_t kMaxPasswordLength = 99;
// Entries the administration tools add to userlist.txt at most; a longer
// list is kept as it is, only no entry is added.
inline constexpr std::size_t kUserTableCapacity = 1000;
// A login reads userlist.txt line by line, and of each line only as much
// as the name it looks for, the colon, the scrambled form (two glyphs a
// byte) of the longest password and a CR: a longer line holds no password
// a login could compare. So a list of any size costs a login the same memory.
inline constexpr std::size_t kUserLineSlack = 1 + 2 * kMaxPasswordLength + 2;

// --- POP3 sessions -------------------------------------------------------

// Completed connections the kernel queues while the accept loop is busy or
// paused. A short queue drops the SYNs of a burst of clients, who then wait a
// second for the retry; the session limit is kept by the accept loop, not by
// this queue.
inline constexpr int kListenBacklog = SOMAXCONN;
// Sessions at one time, each a thread, over both listeners (plain and
// implicit TLS); the next client gets "-ERR [SYS/TEMP] Busy".
inline constexpr std::uint32_t kSessionLimit = 50;
// A session thread with no session waits this long for the next connection
// before it ends: a busy server reuses its threads instead of starting one
// per connection, and a quiet one gives their stacks back.
inline constexpr std::chrono::seconds kSessionThreadIdle{30};
// Range of LoginTimeout and IdleTimeout in seconds: a day is longer than any
// client waits, and the upper bound keeps every deadline far from overflow.
inline constexpr std::uint32_t kMaxTimeoutSeconds = 86400;
// Text of the longest listen address tarnel.ini may name: an IPv6 address
// as text (INET6_ADDRSTRLEN without its terminating zero).
inline constexpr std::size_t kMaxListenAddressLength = 45;
// TCP keepalive of every client connection: after this long without any
// traffic the kernel probes the peer, every interval, and gives up after this
// many unanswered probes. A client that vanished without a FIN thus loses its
// connection (and its session place and lock) within about four minutes.
inline constexpr std::chrono::seconds kKeepAliveIdle{120};
inline constexpr std::chrono::seconds kKeepAliveInterval{30};
inline constexpr int kKeepAliveProbes = 4;
// A command line is read into this many bytes: at most 97 bytes of text, then
// the line end (the CR's partner takes one byte) and a terminating zero. A
// longer line ends the session, so a client cannot make it buffer more.
inline constexpr std::size_t kCommandLineSize = 99;
// Buffer of an AUTH command line: RFC 2449 allows 255 octets with the CR LF
// (253 bytes of text), since AUTH carries base64 credentials; then the CR's
// partner and a terminating zero.
inline constexpr std::size_t kAuthLineSize = 255;
// Buffer of a SASL client response line: the longest PLAIN message of
// RFC 4616 (three 255-octet fields, two NULs) is 1024 bytes of base64.
inline constexpr std::size_t kSaslResponseLineSize = 1024 + 2;
// Bytes read from a connection ahead of the line being parsed, so a command
// line costs one recv() instead of one per byte.
inline constexpr std::size_t kReadAheadSize = 1024;
// A numeric argument of this many bytes or more is refused as too long: a
// message number fits in 10 digits, so no sensible argument comes close.
inline constexpr std::size_t kNumberArgumentSize = 20;
// Longest one-line reply; printf-style replies are cut to fit. Every reply
// text with a 99-byte user name or argument still fits.
inline constexpr std::size_t kReplyLineSize = 512;
// One line of a LIST or UIDL listing: a message number, a space, a size or a
// unique id (a file name, at most 99 bytes), CR LF and a terminating zero.
inline constexpr std::size_t kListingLineSize = 160;
// RETR and TOP read and send a message in chunks of this size: few system
// calls per message, little memory per session.
inline constexpr std::size_t kChunkSize = 64 * 1024;
// While more than this many bytes of a message remain, RETR and TOP pause
// before each chunk (TransferPause, 1 ms by default), so one large download
// cannot saturate the link for every other session.
inline constexpr std::uint64_t kTransferPauseThreshold = 100000;
// Longest TransferPause: a second per 64 KiB chunk already makes a 10 MB
// message take minutes; a longer wait would only look like a hung server.
inline constexpr std::chrono::milliseconds kMaxTransferPause{1000};
// First size of a maildrop's entry list; it doubles as it fills.
inline constexpr std::size_t kMaildropInitialSlots = 16;
// From this many messages on, a login stats the files with two threads.
inline constexpr std::size_t kParallelStatEntries = 2048;
// Memory the mailbox index may keep for what logins learned of their
// folders and for the changes noted since: about 36 bytes per message, so 16 MiB holds some 450,000
// messages; beyond it the least recently used folders are forgotten and
// read in full at their next login.
inline constexpr std::size_t kMailboxIndexBudget = 16 * 1024 * 1024;
// Folders the mailbox index keeps at most, each with one inotify watch:
// well below the kernel's smallest per-user watch limit (8,192).
inline constexpr std::size_t kMailboxIndexFolders = 1000;
// Changed names the index notes for one folder between two logins; past
// them, listing the folder in full costs no more than re-reading each one.
inline constexpr std::size_t kMailboxIndexChangedNames = 4096;

// A wrong password (PASS or AUTH) is answered after this delay, as Dovecot's
// auth_failure_delay does: guessing becomes slow, while the session waits
// without holding any lock or stopping any other session.
inline constexpr std::chrono::seconds kFailedLoginDelay{2};
// Failed logins after which a connection is closed; a guesser must then
// connect anew, which intrusion blockers such as fail2ban see in the log.
inline constexpr unsigned kMaxFailedLogins = 3;

// --- TLS ---------------------------------------------------------------------

// A TLS handshake (on the implicit-TLS port or after STLS) must end within
// this time; otherwise a client that never sends one would hold one of the
// session places for as long as it likes.
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{30};
// Session tickets sent after a TLS 1.3 handshake: a POP3 client resumes one
// connection at a time, and each ticket costs an encryption per handshake.
inline constexpr std::size_t kTlsTicketsPerHandshake = 1;

// --- Drop folder and sorting ---------------------------------------------

// Largest message header the sorter takes, its envelope lines left out, up
// to and including the empty line that ends it. Real headers with DKIM, ARC
// and long Received: chains take 6 to 15 KB; Postfix alone lets one header
// field grow to 100 KB (header_size_limit). A message whose header does not
// end within this bound goes to Badmail. The header is read in chunks and
// held in memory, so this also bounds the sorter's memory.
inline constexpr std::size_t kMaxHeaderSize = 1024 * 1024;
// Largest sum of a message's envelope lines ("x-sender: ", "x-receiver: ").
// Postfix accepts up to 1,000 recipients per message (smtpd_recipient_limit)
// and an address has at most 199 bytes here, which needs about 213 KB; a
// larger envelope is no message of a mail transfer agent and goes to Badmail.
inline constexpr std::size_t kMaxEnvelopeSize = 1024 * 1024;
// Longest name of a delivered message. The name is also its POP3 unique id,
// which RFC 1939 limits to 70 characters (printable ASCII).
inline constexpr std::size_t kMaxMessageNameLength = 70;
// Alternative names tried for a message when a folder already holds other
// content under its name; beyond that the delivery waits in Drop.
inline constexpr unsigned kDeliveryNameAttempts = 100;
// A tarnel-drop temporary file in Drop not written to for this long belongs
// to a writer that died: Postfix ends a delivery command after 1,000 s
// (command_time_limit), and a live writer touches its file with every chunk.
inline constexpr std::chrono::seconds kStaleDropFileAge{3600};
// Largest boot id file read: the kernel's boot id is a 36-character UUID and
// a line end; a larger file is not one.
inline constexpr std::size_t kBootIdSize = 64;
// Longest wait of the Drop watcher between two scans, in case a change in
// Drop went unnoticed.
inline constexpr std::chrono::milliseconds kWatcherTimeout{30000};
// Pause between a change in Drop and its scan, so a writer can finish its file.
inline constexpr std::chrono::milliseconds kSettleDelay{500};
// Sorted messages whose folder entries are flushed together before they
// leave the sorted folder: one fsync per folder and batch instead of one per
// copy.
inline constexpr std::size_t kSortBatch = 64;
// Largest filter.txt read. It is read whole for every dropped message; a
// file of thousands of sections stays far below this, so a larger one is a
// wrong file rather than a filter.
inline constexpr std::size_t kMaxFilterFileSize = 1024 * 1024;

// --- tarnel-drop -------------------------------------------------------------

// tarnel-drop copies the message from its standard input in reads of this
// size: few system calls per message, little memory.
inline constexpr std::size_t kDropReadSize = 64 * 1024;
// Attempts at a free "*.eml" name in Drop before tarnel-drop gives up and
// asks the mail transfer agent to try again later. Each attempt takes a new
// name (time, process id, attempt number), so a hundred names in a row
// already taken mean something else is wrong.
inline constexpr int kDropNameAttempts = 100;

// --- Administration tools ----------------------------------------------

// How long the administration tools wait for another one's lock of the
// program folder before giving up; a save holds it for well under a second.
inline constexpr std::chrono::seconds kFolderLockWait{10};
// Findings of the filter checks the dialog lists; a filter with more has a
// systematic fault that the first ones already show, and a list widget of
// hundreds of thousands of rows would freeze the window.
inline constexpr std::size_t kMaxShownFindings = 1000;

// --- Service -------------------------------------------------------------

// One log line with its line end and terminating zero; longer lines are cut.
inline constexpr std::size_t kLogLineSize = 500;
// Step of the stop thread's wait for the sessions and loops to end.
inline constexpr std::chrono::milliseconds kStopPollStep{100};
// Bytes of inotify events taken in one read by the Drop watcher and the
// mailbox index: hundreds of events at once, and always room for one with
// the longest name (16 bytes and NAME_MAX + 1).
inline constexpr std::size_t kInotifyReadSize = 16 * 1024;

}  // namespace tarnel
