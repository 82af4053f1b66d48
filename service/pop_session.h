// One POP3 session: greeting, command loop, end of session.
#pragma once

#include <string_view>

namespace tarnel {

class PopServer;
class Socket;

// Command codes as RecognizeCommand gives them; Unknown for anything else.
enum class Command {
  Unknown = 0,
  User = 1,
  Pass = 2,
  Quit = 3,
  Noop = 4,
  Stat = 5,
  List = 6,
  Retr = 7,
  Uidl = 8,
  Top = 9,
  Dele = 10,
  Rset = 11,
  Capa = 12,
  Stls = 13,
  Auth = 14,
};

// The command whose letters (four, three for TOP) begin `text`, compared
// without regard to ASCII case; a longer word that begins with them counts.
Command RecognizeCommand(std::string_view text);

// Serves one client until QUIT, a broken connection or the stop; logs
// "disconnected." and closes the connection through the server. A client
// that cannot be greeted is closed without a log line.
void RunSession(PopServer& server, Socket& connection);

}  // namespace tarnel
