#include "service_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "pop_server.h"
#include "program_folder.h"
#include "settings_file.h"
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
  std::uint16_t port = kDefaultPort;
  std::optional<std::uint16_t> pop3s_port;
};

enum class ParseOutcome { Run, Exit, Usage };

// A port number from `lowest` to 65535.
bool ParsePort(std::string_view text, std::uint16_t& port, unsigned lowest = 1) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < lowest ||
      value > 65535) {
    return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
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
      if (!ParsePort(argv[++i], options.port)) {
        std::fprintf(stderr, "tarnelsvc: --port needs a number from 1 to 65535, not '%s'\n",
                     argv[i]);
        return ParseOutcome::Usage;
      }
    } else if (arg == "--pop3s-port" && has_value) {
      std::uint16_t port = 0;
      if (!ParsePort(argv[++i], port, 0)) {
        std::fprintf(stderr,
                     "tarnelsvc: --pop3s-port needs a number from 0 to 65535, not '%s'\n",
                     argv[i]);
        return ParseOutcome::Usage;
      }
      options.pop3s_port = port;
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

  void Stop(PopServer& server) {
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

// The TLS keys of section TARNEL. False, with `error` naming the key, for a
// value that is not understood.
bool ReadSecuritySettings(const Options& options, SecuritySettings& security,
                          std::string& error) {
  SettingsFile file;
  file.Load(ProgramFolder::FilePath(kSettingsFileName));
  security.certificate = file.Get(kSettingsSection, "TlsCertificate");
  security.key = file.Get(kSettingsSection, "TlsKey");
  const std::string port = file.Get(kSettingsSection, "Pop3sPort");
  if (!port.empty() && !ParsePort(port, security.pop3s_port, 0)) {
    error = "Pop3sPort needs a number from 0 to 65535, not '" + port + "'";
    return false;
  }
  if (options.pop3s_port) security.pop3s_port = *options.pop3s_port;
  const std::string plaintext = file.Get(kSettingsSection, "PlaintextLogin");
  if (plaintext.empty()) {
    security.plaintext_login =
        security.certificate.empty() ? PlaintextLogin::Allow : PlaintextLogin::Loopback;
  } else if (plaintext == "allow") {
    security.plaintext_login = PlaintextLogin::Allow;
  } else if (plaintext == "loopback") {
    security.plaintext_login = PlaintextLogin::Loopback;
  } else if (plaintext == "never") {
    security.plaintext_login = PlaintextLogin::Never;
  } else {
    error = "PlaintextLogin needs allow, loopback or never, not '" + plaintext + "'";
    return false;
  }
  return true;
}

}  // namespace

bool LoadSettingsAndStart(PopServer& server, std::uint16_t port) {
  const FolderSettings settings = ReadFolderSettings(ProgramFolder::FilePath(kSettingsFileName));
  server.SetMailBox(settings.mailbox);
  server.SetDrop(settings.drop);
  server.SetBackup(settings.backup);
  server.SetLogFile(settings.logfile);
  server.SetStatusCallback(0, HostStatusCallback);
  return server.Start(port);
}

int RunServiceHost(int argc, char** argv) {
  Options options;
  switch (ParseOptions(argc, argv, options)) {
    case ParseOutcome::Exit: return 0;
    case ParseOutcome::Usage: return kExitUsage;
    case ParseOutcome::Run: break;
  }
  if (!options.dir.empty()) {
    std::error_code error;
    const std::filesystem::path dir = std::filesystem::absolute(options.dir, error);
    if (error || !std::filesystem::is_directory(dir)) {
      std::fprintf(stderr, "tarnelsvc: --dir '%s' is not a folder\n", options.dir.c_str());
      return kExitUsage;
    }
    ProgramFolder::Override(dir.string());
  }
  const std::string settings_path = ProgramFolder::FilePath(kSettingsFileName);
  if (!std::filesystem::exists(settings_path)) {
    std::fprintf(stderr, "tarnelsvc: warning: %s not found; running with empty settings\n",
                 settings_path.c_str());
  }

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

  SecuritySettings security;
  std::string settings_error;
  if (!ReadSecuritySettings(options, security, settings_error)) {
    std::fprintf(stderr, "tarnelsvc: %s: %s\n", settings_path.c_str(), settings_error.c_str());
    return kExitUsage;
  }

  sd_notify(0, "STATUS=start pending");
  PopServer server;
  server.SetSecurity(std::move(security));
  ServiceState state;
  state.running = true;
  if (!LoadSettingsAndStart(server, options.port)) {
    std::fprintf(stderr, "tarnelsvc: %s; see the log %s\n", server.StartFailure().c_str(),
                 server.LogFile().empty() ? "(none set in tarnel.ini)" : server.LogFile().c_str());
    sd_notify(0, "STATUS=stopped");
    return 1;
  }
  sd_notify(0, "READY=1\nSTATUS=running");
  ControlLoop(server, state, signals.get(), stopped.get());
  sd_notify(0, "STATUS=stopped");
  return 0;
}

}  // namespace tarnel
