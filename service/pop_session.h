// One POP3 session: greeting, command loop, end of session.
#pragma once

namespace tarnel {

class PopServer;
class Socket;

// Serves one client until QUIT, a broken connection or the stop; logs
// "disconnected." and closes the connection through the server.
void RunSession(PopServer& server, Socket& connection);

}  // namespace tarnel
