#include "pop_session.h"

#include "pop_server.h"

namespace tarnel {

// Placeholder until the POP3 command loop lands: greets and ends.
void RunSession(PopServer& server, Socket& connection) {
  server.SendReply(connection, "+OK TARNEL Version 0.1\r\n", "");
  server.Log().WriteLog(LogCategory::Info, kNotLoggedIn, connection.PeerAddress(),
                        "disconnected.");
  server.CloseConnection(connection);
}

}  // namespace tarnel
