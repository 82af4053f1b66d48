#include "service_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pop_server.h"
#include "program_folder.h"
#include "service_config.h"
#include "unique_fd.h"
#include "version.h"

namespace tarnel {
namespace {

constexpr int kExitUsage = 64;  // EX_USAGE

const char kUsage[] =
    "Usage: tarnelsvc [--dir DIR] [--port N] [--pop3s-port N]\n"
    "Runs the Tarnel POP3 service and Drop folder sorter in the foreground.\n"
    "\n"
    "  --dir DIR   folder holding tarnel.ini, userlist.txt and filter.txt\n"
    "              (default: the folder of this program)\n"
    "  --port N    POP3 port to listen on (default 110)\n"
    "  --pop3s-port N  POP3 over TLS port (default Pop3sPort of tarnel.ini, or 995;\n"
    "              0: none); used only when TlsCertificate is set\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "Signals: SIGTERM or SIGINT stop, SIGUSR1 pauses, SIGUSR2 continues,\n"
    "SIGHUP reopens the log and reloads the TLS certificate.\n";

// Written by the server's stop thread when STATUS_STOPPED arrives.
std::atomic<int> stopped_event{-1};

std::int32_t HostStatusCallback(std::int32_t, std::int32_t code, std::int32_t, std::int32_t) {
  if (code == STATUS_STOPPED) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopped_event.load(), &one, sizeof one);
  }
  return 0;
}

struct Options {
  std::string dir;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> pop3s_port;
};

enum class ParseOutcome { Run, Exit, Usage };

// A port number from `lowest` to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view text, unsigned lowest = 1) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < lowest ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

ParseOutcome ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return ParseOutcome::Exit;
    }
    if (arg == "--version") {
      std::printf("tarnelsvc (TARNEL Version %s)\n", std::string(kVersion).c_str());
      return ParseOutcome::Exit;
    }
    const bool has_value = i + 1 < argc;
    if (arg == "--dir" && has_value) {
      options.dir = argv[++i];
    } else if (arg == "--port" && has_value) {
      options.port = ParsePort(argv[++i]);
      if (!options.port) {
        std::fprintf(stderr, "tarnelsvc: --port needs a number from 1 to 65535, not '%s'\n",
                     argv[i]);
        return ParseOutcome::Usage;
      }
    } else if (arg == "--pop3s-port" && has_value) {
      options.pop3s_port = ParsePort(argv[++i], 0);
      if (!options.pop3s_port) {
        std::fprintf(stderr,
                     "tarnelsvc: --pop3s-port needs a number from 0 to 65535, not '%s'\n",
                     argv[i]);
        return ParseOutcome::Usage;
      }
    } else {
      std::fprintf(stderr, "tarnelsvc: unknown or incomplete option '%s'\n%s", argv[i], kUsage);
      return ParseOutcome::Usage;
    }
  }
  return ParseOutcome::Run;
}

// The host's view of the service, as reported to systemd.
class ServiceState {
 public:
  bool running = false;
  bool paused = false;

  void Report(const char* state) const {
    sd_notifyf(0, "STATUS=%s", state);
  }
  void ReportCurrent() const { Report(!running ? "stop pending" : paused ? "paused" : "running"); }

  // A second stop signal while stopping changes nothing.
  void Stop(PopServer& server) {
    if (!running) return ReportCurrent();
    sd_notify(0, "STOPPING=1\nSTATUS=stop pending");
    running = false;
    server.RequestStop();
  }
  void Pause(PopServer& server) {
    if (!running || paused) return ReportCurrent();
    Report("pause pending");
    paused = true;
    server.Pause();
    Report("paused");
  }
  void Continue(PopServer& server) {
    if (!running || !paused) return ReportCurrent();
    Report("continue pending");
    paused = false;
    server.Continue();
    Report("running");
  }
};

// Waits for signals and carries them out until the server has stopped.
void ControlLoop(PopServer& server, ServiceState& state, int signals, int stopped) {
  pollfd waits[] = {{signals, POLLIN, 0}, {stopped, POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) continue;  // EINTR
    if (waits[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != sizeof info) continue;
    switch (info.ssi_signo) {
      case SIGTERM:
      case SIGINT: state.Stop(server); break;
      case SIGUSR1: state.Pause(server); break;
      case SIGUSR2: state.Continue(server); break;
      case SIGHUP: server.Reload(); break;
    }
  }
}

// The folder of the shared files: --dir, or the program's own folder.
std::optional<std::string> SharedFolder(const Options& options) {
  if (options.dir.empty()) return ProgramFolder::GetFolder();
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::absolute(options.dir, error);
  if (error || !std::filesystem::is_directory(dir)) {
    std::fprintf(stderr, "tarnelsvc: --dir '%s' is not a folder\n", options.dir.c_str());
    return std::nullopt;
  }
  return (dir / "").string();
}

// tarnel.ini, then the command line's overrides. Warnings go to stderr; a
// bad value is one line there and no configuration.
std::optional<ServiceConfig> ReadConfig(const Options& options) {
  ServiceConfig config;
  const std::optional<std::string> folder = SharedFolder(options);
  if (!folder) return std::nullopt;
  config.folder = *folder;
  ConfigProblems problems = LoadServiceConfig(config);
  if (!problems.error.empty()) {
    std::fprintf(stderr, "tarnelsvc: %s\n", problems.error.c_str());
    return std::nullopt;
  }
  if (options.port) config.port = *options.port;
  if (options.pop3s_port) config.pop3s_port = *options.pop3s_port;
  const std::vector<std::string> missing = MissingFolders(config);
  problems.warnings.insert(problems.warnings.end(), missing.begin(), missing.end());
  for (const std::string& warning : problems.warnings) {
    std::fprintf(stderr, "tarnelsvc: warning: %s\n", warning.c_str());
  }
  return config;
}

}  // namespace

int RunServiceHost(int argc, char** argv) {
  Options options;
  switch (ParseOptions(argc, argv, options)) {
    case ParseOutcome::Exit: return 0;
    case ParseOutcome::Usage: return kExitUsage;
    case ParseOutcome::Run: break;
  }
  const std::optional<ServiceConfig> config = ReadConfig(options);
  if (!config) return kExitUsage;

  // Every thread inherits this mask, so only the control loop sees the signals.
  sigset_t controls;
  sigemptyset(&controls);
  for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&controls, signal);
  ::pthread_sigmask(SIG_BLOCK, &controls, nullptr);
  UniqueFd signals(::signalfd(-1, &controls, SFD_CLOEXEC));
  UniqueFd stopped(::eventfd(0, EFD_CLOEXEC));
  if (!signals || !stopped) {
    std::perror("tarnelsvc: cannot set up signal handling");
    return 1;
  }
  stopped_event.store(stopped.get());

  sd_notify(0, "STATUS=start pending");
  PopServer server(*config);
  server.SetStatusCallback(0, HostStatusCallback);
  ServiceState state;
  state.running = true;
  if (!server.Start()) {
    std::fprintf(stderr, "tarnelsvc: %s; see the log %s\n", server.StartFailure().c_str(),
                 config->logfile.empty() ? "(none set in tarnel.ini)" : config->logfile.c_str());
    sd_notify(0, "STATUS=stopped");
    return 1;
  }
  sd_notify(0, "READY=1\nSTATUS=running");
  ControlLoop(server, state, signals.get(), stopped.get());
  sd_notify(0, "STATUS=stopped");
  return 0;
}

}  // namespace tarnel
