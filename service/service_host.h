// The program around PopServer: command line, settings, signals and the
// state reports to systemd.
#pragma once

#include <cstdint>

namespace tarnel {

class PopServer;

// Reads tarnel.ini from the program folder, hands the four folders to
// `server`, installs the host's status callback and starts the server on
// `port`. Returns Start's result.
bool LoadSettingsAndStart(PopServer& server, std::uint16_t port);

// `tarnelsvc [--dir DIR] [--port N] [--help] [--version]`: runs the service
// in the foreground until SIGTERM or SIGINT; SIGUSR1 pauses, SIGUSR2
// continues. Returns the exit status: 0 after an orderly stop, 1 when the
// server cannot start, 64 for a bad command line.
int RunServiceHost(int argc, char** argv);

}  // namespace tarnel
