// The program around PopServer: command line, configuration, signals and
// the state reports to systemd.
#pragma once

namespace tarnel {

// `tarnelsvc [--dir DIR] [--port N] [--help] [--version]`: reads the
// configuration (tarnel.ini, then the command line's overrides) and runs
// the service in the foreground until SIGTERM or SIGINT; SIGUSR1 pauses,
// SIGUSR2 continues. Every problem with the configuration is one line on
// stderr. Returns the exit status: 0 after an orderly stop, 1 when the
// server cannot start, 64 for a bad command line or a bad tarnel.ini value.
int RunServiceHost(int argc, char** argv);

}  // namespace tarnel
