// Every fixed limit of the service, named once with its reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <sys/socket.h>  // SOMAXCONN

#include "settings_file.h"  // kMaxPathLength: 259-byte paths, as tarnel.ini values

namespace tarnel {

// POP3 listens here unless --port says otherwise.
inline constexpr std::uint16_t kDefaultPort = 110;
// Completed connections the kernel queues while the accept loop is busy or
// paused. A queue of 5 (the old Winsock cap) drops the SYNs of a burst of
// clients, who then wait a second for the retry; the 50-session limit is
// kept by the accept loop, not by this queue.
inline constexpr int kListenBacklog = SOMAXCONN;
// Implicit TLS (POP3 over TLS from the first byte, RFC 8314) listens here
// unless Pop3sPort or --pop3s-port says otherwise.
inline constexpr std::uint16_t kDefaultPop3sPort = 995;
// Sessions at one time, over both listeners; the next client gets "-ERR Busy".
inline constexpr std::uint32_t kSessionLimit = 50;
// ReadLine buffer of a command line: 97 content bytes, the CR's partner, a 0.
inline constexpr std::size_t kCommandLineSize = 99;
// ReadLine buffer of an AUTH command line: RFC 2449 allows 255 octets with
// the CR LF (253 content bytes), plus the CR's partner and a 0.
inline constexpr std::size_t kAuthLineSize = 255;
// ReadLine buffer of a SASL client response: the longest PLAIN message of
// RFC 4616 (three 255-octet fields, two NULs) is 1024 bytes of base64.
inline constexpr std::size_t kSaslResponseLineSize = 1024 + 2;
// User names, command copies and address texts live in 100-byte buffers (99 bytes used).
inline constexpr std::size_t kNameSize = 100;
// Longest numeric argument the commands accept, in bytes (the 20-byte rule).
inline constexpr std::size_t kNumberArgumentSize = 20;
// RETR and TOP read and send a message in chunks of this size.
inline constexpr std::size_t kChunkSize = 64 * 1024;
// Folder plus file name of a listed message; longer ones stop the listing,
// and RETR uses the same bound so every listed message can be sent.
inline constexpr std::size_t kMessagePathLimit = 255;
// First size of a maildrop's entry list; it doubles as it fills.
inline constexpr std::size_t kMaildropInitialSlots = 16;
// From this many messages on, a login stats the files with two threads.
inline constexpr std::size_t kParallelStatEntries = 2048;
// While more than this many bytes of a message remain, RETR and TOP pause 1 ms per chunk.
inline constexpr std::uint64_t kTransferPauseThreshold = 100000;
// The sorter looks for the header end in this many first bytes of a message.
inline constexpr std::size_t kHeaderWindow = 4095;
// One log line with its line end and terminating 0.
inline constexpr std::size_t kLogLineSize = 500;
// Longest wait of the Drop watcher between two scans.
inline constexpr std::chrono::milliseconds kWatcherTimeout{30000};
// Pause between a change in Drop and its scan, so a writer can finish its file.
inline constexpr std::chrono::milliseconds kSettleDelay{500};
// Sorted messages whose folder entries are flushed together before they
// leave Drop: one fsync per folder and batch instead of one per copy.
inline constexpr std::size_t kRemovalBatch = 64;
// A TLS handshake (on the implicit-TLS port or after STLS) must end within
// this time; otherwise a client that never sends one would hold one of the
// 50 session places for as long as it likes.
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{30};
// Session tickets sent after a TLS 1.3 handshake: a POP3 client resumes one
// connection at a time, and each ticket costs an encryption per handshake.
inline constexpr std::size_t kTlsTicketsPerHandshake = 1;
// Step of the stop thread's wait for the sessions and loops to end.
inline constexpr std::chrono::milliseconds kStopPollStep{100};

}  // namespace tarnel
