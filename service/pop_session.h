// One POP3 session: greeting, command loop, end of session.
#pragma once

#include <string_view>

namespace tarnel {

class PopServer;
class Socket;

// Serves one client until QUIT, a broken connection or the stop; logs
// "disconnected." and closes the connection through the server. A client
// that cannot be greeted is closed without a log line.
void RunSession(PopServer& server, Socket& connection);

}  // namespace tarnel
