// The POP3 commands that work on a session's maildrop: QUIT (with the
// update of the mailbox folder), RSET, DELE, RETR, TOP, LIST and UIDL. Each
// sends its own reply through the server and tells the session whether to go
// on. Message number n is entry n - 1; numbers below 1 or above the count
// name no message.
#pragma once

#include <string>
#include <string_view>

#include "maildrop.h"

namespace tarnel {

class PopServer;
class Socket;

enum class SessionStep { Continue, End };

// printf-style formatting of one reply line.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// QUIT: removes the files of the marked messages, then replies: the
// sign-off when every one is gone, "-ERR Some deleted messages not
// removed." (with an ERR line per file and its reason) otherwise.
SessionStep SignOff(PopServer& server, Socket& connection, Maildrop& maildrop,
                    std::string_view user);

// RSET: replies with the full count and size, then clears every mark.
SessionStep ResetMarks(PopServer& server, Socket& connection, Maildrop& maildrop,
                       std::string_view user);

// DELE n: marks message n (again without effect when already marked).
SessionStep MarkDeleted(PopServer& server, Socket& connection, Maildrop& maildrop, int number,
                        std::string_view user);

// RETR n (line_count kWholeMessage) and TOP n lines. End when the file cannot
// be opened, its path is too long, or the reply or terminator cannot be sent.
// A file that cannot be read to its end (or no memory for the transfer)
// ends the session with an ERR line and without the terminator.
SessionStep RetrieveMessage(PopServer& server, Socket& connection, Maildrop& maildrop,
                            int number, int line_count, std::string_view user);

// LIST and UIDL, for message `number` or, with 0, every unmarked message.
SessionStep ListMessages(PopServer& server, Socket& connection, Maildrop& maildrop, int number,
                         bool uidl, std::string_view user);

}  // namespace tarnel
