// One POP3 session: greeting, command loop, end of session.
#pragma once

#include <string_view>

namespace tarnel {

class PopServer;
class Socket;

// Serves one client until QUIT, a broken connection or the stop, and logs
// "disconnected."; the caller closes the connection. A client that cannot
// be greeted gets no log line.
void RunSession(PopServer& server, Socket& connection);

}  // namespace tarnel
