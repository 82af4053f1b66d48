// Sorting benchmark: the real Drop watcher delivering dropped messages.
//
//   sort_bench [--dir FOLDER] [--count N] [--size BYTES] [--big-mb M] [--backup]
//
// 1. N messages of about BYTES each (default 1000 x 2 KB), each for one of
//    ten users, are written into Drop at once; the rate is N divided by the
//    time from the first file written to the last one gone from Drop (every
//    copy flushed to disk before its message leaves Drop).
// 2. One message of M MiB (default 100) is delivered; the process's peak
//    resident memory during the delivery is compared with before it.
// Everything lives in a fresh folder under FOLDER (default: TMPDIR), so
// point --dir at the disk the service would use.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "atomic_file.h"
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

bool BigMessage(const Options& options, const std::string& drop, const std::string& mailbox) {
  const std::string temporary = drop + "/.big.part";
  {
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file || !WriteAll(file.get(), "x-receiver: user0@bench.test\r\nSubject: big\r\n\r\n")) return false;
    const std::string line = std::string(1022, 'B') + "\r\n";
    for (std::size_t kib = 0; kib < options.big_mib * 1024; ++kib) {
      if (!WriteAll(file.get(), line)) return false;
    }
  }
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

int Run(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: sort_bench [--dir FOLDER] [--count N] [--size BYTES] [--big-mb M] [--backup]\n");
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
      ok = Throughput(options, drop, mailbox) && BigMessage(options, drop, mailbox);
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
