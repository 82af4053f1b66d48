// Sorting benchmark: the real Drop watcher delivering dropped messages.
//
//   sort_bench [--dir FOLDER] [--count N] [--size BYTES] [--big-mb M] [--backup]
//              [--login-mb L]
//
// 1. N messages of about BYTES each (default 1000 x 2 KB), each for one of
//    ten users, are written into Drop at once; the rate is N divided by the
//    time from the first file written to the last one gone from Drop (every
//    copy flushed to disk before its message leaves Drop).
// 2. One message of M MiB (default 100) is delivered; the process's peak
//    resident memory during the delivery is compared with before it.
// 3. Logins while a message of L MiB (default 400) is sorted: the time from
//    sending PASS to the end of the STAT reply, for a user with ten
//    messages, idle and then over and over while the sorter copies.
// Everything lives in a fresh folder under FOLDER (default: TMPDIR), so
// point --dir at the disk the service would use.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "password_scramble.h"
#include "pop_server.h"
#include "unique_fd.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 10;
constexpr auto kWaitLimit = std::chrono::minutes(5);

struct Options {
  std::string dir = fs::temp_directory_path().string();
  int count = 1000;
  std::size_t size = 2048;
  std::size_t big_mib = 100;
  std::size_t login_mib = 400;
  bool backup = false;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int at = 1; at < argc; ++at) {
    const std::string_view option = argv[at];
    if (option == "--backup") {
      options.backup = true;
      continue;
    }
    if (at + 1 >= argc) return false;
    const char* value = argv[++at];
    if (option == "--dir") {
      options.dir = value;
    } else if (option == "--count") {
      options.count = std::atoi(value);
    } else if (option == "--size") {
      options.size = std::strtoul(value, nullptr, 10);
    } else if (option == "--big-mb") {
      options.big_mib = std::strtoul(value, nullptr, 10);
    } else if (option == "--login-mb") {
      options.login_mib = std::strtoul(value, nullptr, 10);
    } else {
      return false;
    }
  }
  return options.count > 0 && options.size > 0;
}

// "*.eml" files left in `folder`.
int CountMessages(const std::string& folder) {
  int count = 0;
  if (DIR* listing = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      count += std::string_view(entry->d_name).ends_with(".eml") ? 1 : 0;
    }
    ::closedir(listing);
  }
  return count;
}

bool WaitUntilEmpty(const std::string& drop) {
  const auto deadline = Clock::now() + kWaitLimit;
  while (CountMessages(drop) != 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Writes the message beside its final name and renames it into Drop, as a
// well-behaved producer does.
bool DropMessage(const std::string& drop, const std::string& name, std::string_view content) {
  const std::string temporary = drop + "/." + name + ".part";
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file || !WriteAll(file.get(), content)) return false;
  file.reset();
  return ::rename(temporary.c_str(), (drop + "/" + name).c_str()) == 0;
}

std::string Message(int number, std::size_t size) {
  std::string text = "x-sender: bench@sender.test\r\nx-receiver: user" +
                     std::to_string(number % kUsers) + "@bench.test\r\nSubject: message " +
                     std::to_string(number) + "\r\n\r\n";
  while (text.size() + 2 < size) text += std::string(std::min<std::size_t>(70, size - text.size() - 2), 'b') + "\r\n";
  return text;
}

long StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

bool Throughput(const Options& options, const std::string& drop, const std::string& mailbox) {
  const auto start = Clock::now();
  for (int n = 0; n < options.count; ++n) {
    const std::string name = std::string("m").append(std::to_string(n)).append(".eml");
    if (!DropMessage(drop, name, Message(n, options.size))) {
      std::perror("writing into Drop");
      return false;
    }
  }
  const auto written = Clock::now();
  if (!WaitUntilEmpty(drop)) {
    std::fprintf(stderr, "Drop was not emptied in time\n");
    return false;
  }
  const auto done = Clock::now();
  int delivered = 0;
  for (int user = 0; user < kUsers; ++user) {
    std::string folder = mailbox;
    folder.append("/user").append(std::to_string(user));
    delivered += CountMessages(folder);
  }
  const double seconds = std::chrono::duration<double>(done - start).count();
  std::printf("sorting: %d messages of %zu bytes%s: %.2f s (written in %.3f s), %.0f msg/s, %d delivered\n",
              options.count, options.size, options.backup ? " with Backup" : "", seconds,
              std::chrono::duration<double>(written - start).count(), options.count / seconds,
              delivered);
  return delivered == options.count;
}

// Writes a message for user0 with a body of `mib` MiB beside Drop, under
// a hidden name; false on failure.
bool WriteBigMessage(const std::string& temporary, std::size_t mib) {
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file || !WriteAll(file.get(), "x-receiver: user0@bench.test\r\nSubject: big\r\n\r\n")) return false;
  const std::string line = std::string(1022, 'B') + "\r\n";
  for (std::size_t kib = 0; kib < mib * 1024; ++kib) {
    if (!WriteAll(file.get(), line)) return false;
  }
  return true;
}

bool BigMessage(const Options& options, const std::string& drop, const std::string& mailbox) {
  const std::string temporary = drop + "/.big.part";
  if (!WriteBigMessage(temporary, options.big_mib)) return false;
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak (VmHWM) at the current size
  const long before = StatusKib("VmRSS");
  const auto start = Clock::now();
  if (::rename(temporary.c_str(), (drop + "/big.eml").c_str()) != 0 || !WaitUntilEmpty(drop)) {
    return false;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = StatusKib("VmHWM");
  const auto size = fs::file_size(mailbox + "/user0/big.eml");
  std::printf("big message: %zu MiB delivered in %.2f s; resident %ld KiB before, peak %ld KiB (+%ld KiB)\n",
              options.big_mib, seconds, before, peak, peak - before);
  return size == options.big_mib * 1024 * 1024 + 16;  // the body and "Subject: big\r\n\r\n"
}

// A blocking POP3 client on 127.0.0.1.
class Pop3Client {
 public:
  explicit Pop3Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }
  // Sends `command` and reads one reply line; true when it starts with "+OK".
  bool Command(std::string_view command) {
    return (command.empty() || WriteAll(fd_.get(), std::string(command) + "\r\n")) && ReadLine();
  }
  void WaitClosed() {
    char byte = 0;
    while (::recv(fd_.get(), &byte, 1, 0) > 0) {
    }
  }

 private:
  bool ReadLine() {
    std::string line;
    char byte = 0;
    while (line.empty() || line.back() != '\n') {
      if (::recv(fd_.get(), &byte, 1, 0) != 1) return false;
      line += byte;
    }
    return line.starts_with("+OK");
  }

  UniqueFd fd_;
  bool connected_ = false;
};

// Milliseconds from sending PASS to the STAT reply; negative on failure.
double TimedLogin(std::uint16_t port) {
  Pop3Client client(port);
  if (!client.connected() || !client.Command("") || !client.Command("USER bob")) return -1;
  const auto start = Clock::now();
  if (!client.Command("PASS secret") || !client.Command("STAT")) return -1;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  client.Command("QUIT");
  client.WaitClosed();  // the session has ended and is counted out
  return ms;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

bool LoginWhileSorting(const Options& options, const PopServer& server, const std::string& drop) {
  std::vector<double> idle;
  for (int n = 0; n < 21; ++n) idle.push_back(TimedLogin(server.Port()));
  const std::string temporary = drop + "/.login.part";
  if (!WriteBigMessage(temporary, options.login_mib)) return false;
  ::sync();  // the sorter's copy, not the write-back of this file, is measured
  if (::rename(temporary.c_str(), (drop + "/login.eml").c_str()) != 0) return false;
  std::this_thread::sleep_for(kSettleDelay + std::chrono::milliseconds(50));  // the scan begins
  std::vector<double> busy;
  const auto start = Clock::now();
  while (CountMessages(drop) != 0 && Clock::now() - start < kWaitLimit) busy.push_back(TimedLogin(server.Port()));
  const double sorting = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WaitUntilEmpty(drop) || busy.empty() ||
      std::find(idle.begin(), idle.end(), -1.0) != idle.end() ||
      std::find(busy.begin(), busy.end(), -1.0) != busy.end()) {
    std::fprintf(stderr, "a login failed, or the message was sorted before the first login\n");
    return false;
  }
  std::printf("login: PASS+STAT idle %.2f ms; while sorting %zu MiB (%.1f s): median %.2f ms, "
              "max %.2f ms over %zu logins (median %.1fx idle)\n",
              Median(idle), options.login_mib, sorting, Median(busy),
              *std::max_element(busy.begin(), busy.end()), busy.size(), Median(busy) / Median(idle));
  return true;
}

int Run(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: sort_bench [--dir FOLDER] [--count N] [--size BYTES] [--big-mb M] [--backup] "
                         "[--login-mb L]\n");
    return 2;
  }
  std::string root = options.dir + "/tarnel-sort-bench-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) {
    std::perror(root.c_str());
    return 1;
  }
  const std::string mailbox = root + "/MailBox";
  const std::string drop = root + "/Drop";
  for (const std::string& folder : {mailbox, drop, root + "/Backup"}) fs::create_directory(folder);
  std::string filter;
  for (int user = 0; user < kUsers; ++user) {
    filter += "[user" + std::to_string(user) + "@bench.test]\r\nuser" + std::to_string(user) + "\r\n";
  }
  std::ofstream(root + "/filter.txt", std::ios::binary) << filter;
  std::ofstream(root + "/userlist.txt", std::ios::binary) << "bob:" + ScramblePassword("secret") + "\r\n";
  fs::create_directory(mailbox + "/bob");
  for (int n = 0; n < 10; ++n) {
    std::ofstream(mailbox + "/bob/" + std::to_string(n) + ".eml", std::ios::binary) << Message(n, 2048);
  }
  ServiceConfig config;
  config.folder = root + "/";
  config.port = 0;
  config.mailbox = mailbox;
  config.drop = drop;
  if (options.backup) config.backup = root + "/Backup";
  config.logfile = root + "/tarnel.log";

  bool ok = false;
  {
    PopServer server(config);
    if (server.Start()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the watcher's first scan is over
      ok = Throughput(options, drop, mailbox) && BigMessage(options, drop, mailbox) &&
           LoginWhileSorting(options, server, drop);
      server.RequestStop();
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tarnel

int main(int argc, char** argv) { return tarnel::Run(argc, argv); }
