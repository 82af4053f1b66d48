// POP3 load generator: starts tarnelsvc in a scratch folder on a free
// loopback port, drives it with blocking clients and prints what it
// measured. Scenarios:
//   sessions  49 clients, each its own user with 10 messages of about 2 KB,
//             run whole sessions (greeting, USER, PASS, STAT, QUIT) for a while
//   bigbox    PASS followed by STAT, and LIST, on a mailbox of 10,000 messages
//   idle      proportional set size with 50 idle logged-in sessions
//   idle-cpu  CPU time the service uses while 50 logged-in sessions stay idle
//             for --seconds (default 60 for this scenario)
//   retr      RETR of a 1 MB and a 10 MB message: time and memory
//   biglist   10 logins at once, each of its own user, against a userlist.txt
//             of 100 MB whose users stand at its end: time and peak memory
//   tls       sessions over TLS 1.3 (connect, full handshake, USER, PASS, STAT,
//             QUIT) with 1, 10 and 49 clients; with --peer-port, the same
//             load against another POP3-over-TLS server in the same run
//   tls-idle  proportional set size with 50 idle logged-in TLS sessions
//   tls-retr  RETR of a 10 MB message over TLS
//
// Usage: pop3_load TARNELSVC [SCENARIO] [--seconds N] [--runs N]
//                  [--cert FILE --key FILE] [--peer-port N] [--peer-pass TEXT]
// The TLS scenarios make a self-signed certificate with the openssl command
// unless --cert and --key name one (the peer must serve the same).
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "password_scramble.h"
#include "unique_fd.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarnel::UniqueFd;

constexpr int kSessionClients = 49;
constexpr int kMessagesPerUser = 10;
constexpr int kBigBoxMessages = 10000;
constexpr int kIdleSessions = 50;
constexpr int kBigListLogins = 10;
constexpr std::size_t kBigListBytes = 100'000'000;
constexpr int kTlsClientCounts[] = {1, 10, 49};
constexpr std::size_t kMessageSize = 2000;
// Upper bound of sessions per client in the sessions run, whatever its length.
constexpr long kMaxSessionsPerClient = 200000;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// A message of about `size` bytes with CR LF line ends.
std::string Message(std::size_t size, int number) {
  std::string text = "From: load@example.org\r\nSubject: message " + std::to_string(number) +
                     "\r\n\r\n";
  const std::string line(70, 'x');
  while (text.size() + line.size() + 2 <= size) text += line + "\r\n";
  return text;
}

void FillMailbox(const fs::path& folder, int count, std::size_t size) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    WriteText(folder / ("msg" + std::to_string(i) + ".eml"), Message(size, i));
  }
}

// TLS settings of the clients: TLS 1.3 only, no certificate check (both
// servers show the same certificate) and no resumption, so every session
// pays for a full handshake.
struct TlsClientContext {
  TlsClientContext() : context(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  }
  ~TlsClientContext() { SSL_CTX_free(context); }
  SSL_CTX* context;
};

// A blocking POP3 client with a read buffer, over TLS when given a context.
class Client {
 public:
  explicit Client(std::uint16_t port, SSL_CTX* tls = nullptr) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval timeout{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int on = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      fd_.reset();
      return;
    }
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_.get());
      if (SSL_connect(ssl_) != 1) fd_.reset();
    }
  }
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool Ok() const { return static_cast<bool>(fd_); }

  bool Send(const std::string& line) {
    const std::string bytes = line + "\r\n";
    if (ssl_ != nullptr) {
      return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
             static_cast<int>(bytes.size());
    }
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the received text ends with `end`; returns the byte count.
  std::size_t ReadUntil(std::string_view end, std::string* text = nullptr) {
    std::size_t total = 0;
    std::string tail;
    for (;;) {
      if (begin_ == end_) {
        const ssize_t got =
            ssl_ != nullptr
                ? SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()))
                : ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
        if (got <= 0) return total;
        begin_ = 0;
        end_ = static_cast<std::size_t>(got);
      }
      while (begin_ < end_) {
        const char byte = buffer_[begin_++];
        ++total;
        if (text != nullptr) *text += byte;
        tail += byte;
        if (tail.size() > end.size()) tail.erase(0, tail.size() - end.size());
        if (tail == end) return total;
      }
    }
  }
  std::string Line() {
    std::string text;
    ReadUntil("\r\n", &text);
    return text;
  }
  std::string Command(const std::string& line) {
    Send(line);
    return Line();
  }

 private:
  UniqueFd fd_;
  SSL* ssl_ = nullptr;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The certificate pair of the TLS scenarios.
struct Certificate {
  std::string certificate;
  std::string key;
};

// tarnel.ini of the scratch folder; with a certificate the service also
// serves POP3 over TLS. Every client comes from 127.0.0.1, so that one
// address may hold all the session places (a service without the setting
// ignores it).
void WriteSettings(const fs::path& folder, const Certificate* tls) {
  std::string text = "[TARNEL]\r\nMailBox=" + (folder / "mailbox").string() + "\r\nDrop=" +
                     (folder / "drop").string() + "\r\nLogFile=" +
                     (folder / "tarnel.log").string() + "\r\nMaxSessionsPerAddress=50\r\n";
  if (tls != nullptr) {
    text += "TlsCertificate=" + tls->certificate + "\r\nTlsKey=" + tls->key + "\r\n";
  }
  WriteText(folder / "tarnel.ini", text);
}

// tarnelsvc in a scratch folder, stopped with SIGTERM by its pid.
class Service {
 public:
  Service(const std::string& program, const fs::path& folder, const Certificate* tls = nullptr) {
    WriteSettings(folder, tls);
    port_ = FreePort();
    pop3s_port_ = tls != nullptr ? FreePort() : 0;
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      const std::string pop3s_port = std::to_string(pop3s_port_);
      ::execl(program.c_str(), program.c_str(), "--dir", folder.c_str(), "--port",
              port.c_str(), "--pop3s-port", pop3s_port.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!Client(port_).Ok()) {
      if (Clock::now() > deadline) throw std::runtime_error("tarnelsvc did not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::uint16_t Port() const { return port_; }
  std::uint16_t Pop3sPort() const { return pop3s_port_; }

  // Proportional set size of the whole process, in KiB.
  long PssKiB() const {
    std::ifstream rollup("/proc/" + std::to_string(pid_) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> value;
        return value;
      }
    }
    return -1;
  }

  // User and system CPU time of the whole process so far, in clock ticks.
  long CpuTicks() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses: state is field 3,
    // utime field 14 and stime field 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0;
    long system = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
      if (number == 14) user = std::stol(field);
      if (number == 15) system = std::stol(field);
    }
    return user + system;
  }

 private:
  static std::uint16_t FreePort() {
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t pop3s_port_ = 0;
};

bool LogIn(Client& client, const std::string& user, const std::string& password = "pw") {
  if (client.Line().rfind("+OK", 0) != 0) return false;
  client.Command("USER " + user);
  return client.Command("PASS " + password).rfind("+OK", 0) == 0;
}

void RunSessions(const Service& service, int seconds) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  const auto stop_at = Clock::now() + std::chrono::seconds(seconds);
  const auto started = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kSessionClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string user = "user" + std::to_string(c);
      for (long n = 0; n < kMaxSessionsPerClient && Clock::now() < stop_at; ++n) {
        Client client(service.Port());
        // A session is complete when the server has closed it after QUIT.
        if (client.Ok() && LogIn(client, user) &&
            client.Command("STAT").rfind("+OK 10 ", 0) == 0 &&
            client.Command("QUIT").rfind("+OK", 0) == 0 && client.ReadUntil("\n") == 0) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("sessions: %d clients, %.1f s: %ld sessions, %ld failed, %.0f sessions/s\n",
              kSessionClients, elapsed, done.load(), failed.load(),
              static_cast<double>(done.load()) / elapsed);
}

void RunBigBox(const Service& service, int runs) {
  std::vector<double> login;
  std::vector<double> listing;
  std::size_t list_bytes = 0;
  for (int run = 0; run < runs; ++run) {
    Client client(service.Port());
    client.Line();
    client.Command("USER big");
    const auto before_pass = Clock::now();
    const std::string pass = client.Command("PASS pw");
    const std::string stat = client.Command("STAT");
    login.push_back(Milliseconds(Clock::now() - before_pass));
    if (stat.rfind("+OK 10000 ", 0) != 0) throw std::runtime_error("bigbox STAT: " + stat);
    const auto before_list = Clock::now();
    client.Send("LIST");
    list_bytes = client.ReadUntil("\r\n.\r\n");
    listing.push_back(Milliseconds(Clock::now() - before_list));
    client.Command("QUIT");
    client.ReadUntil("never");  // wait for the close, so the user's lock is free
  }
  std::printf("bigbox: %d messages: PASS+STAT median %.2f ms, LIST median %.2f ms (%zu bytes)\n",
              kBigBoxMessages, Median(login), Median(listing), list_bytes);
}

// Logs in kIdleSessions clients that then do nothing, and lets the
// service settle.
std::vector<std::unique_ptr<Client>> IdleSessions(const Service& service) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kIdleSessions; ++i) {
    auto client = std::make_unique<Client>(service.Port());
    if (!LogIn(*client, "idle" + std::to_string(i))) {
      throw std::runtime_error("idle login failed");
    }
    clients.push_back(std::move(client));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return clients;
}

void RunIdle(const Service& service) {
  const long before = service.PssKiB();
  const auto clients = IdleSessions(service);
  const long with_sessions = service.PssKiB();
  std::printf("idle: PSS %ld KiB before, %ld KiB (%.2f MiB) with %d idle logged-in sessions\n",
              before, with_sessions, static_cast<double>(with_sessions) / 1024.0, kIdleSessions);
}

void RunIdleCpu(const Service& service, int seconds) {
  const auto clients = IdleSessions(service);
  const long before = service.CpuTicks();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long used = service.CpuTicks() - before;
  const long hertz = ::sysconf(_SC_CLK_TCK);
  std::printf("idle-cpu: %d idle logged-in sessions, %d s: %ld clock ticks (%.3f s) of CPU\n",
              kIdleSessions, seconds, used, static_cast<double>(used) / static_cast<double>(hertz));
}

// Puts 100 MB of other users' lines in front of the users of userlist.txt
// while it lives, and takes them out again.
class BigUserList {
 public:
  explicit BigUserList(const fs::path& folder) : path_(folder / "userlist.txt") {
    std::ifstream in(path_, std::ios::binary);
    original_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    const std::string line = ":" + tarnel::ScramblePassword("not this one") + "\r\n";
    std::size_t written = 0;
    for (long n = 0; written < kBigListBytes; ++n) {
      const std::string entry = "filler" + std::to_string(n) + line;
      out << entry;
      written += entry.size();
    }
    out << original_;
  }
  ~BigUserList() { WriteText(path_, original_); }

 private:
  fs::path path_;
  std::string original_;
};

void RunBigList(const Service& service, const fs::path& folder) {
  const BigUserList list(folder);
  std::atomic<bool> done{false};
  long peak = service.PssKiB();
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, service.PssKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<double> times(kBigListLogins);
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kBigListLogins; ++c) {
    clients.emplace_back([&, c] {
      Client client(service.Port());
      client.Line();
      client.Command("USER user" + std::to_string(c));
      const auto before = Clock::now();
      if (client.Command("PASS pw").rfind("+OK", 0) != 0) ++failed;
      times[static_cast<std::size_t>(c)] = Milliseconds(Clock::now() - before);
      client.Command("QUIT");
    });
  }
  for (std::thread& client : clients) client.join();
  done = true;
  sampler.join();
  std::printf("biglist: %d logins at once, 100 MB userlist.txt: median %.0f ms, slowest %.0f ms, "
              "%d failed, peak PSS %ld KiB\n",
              kBigListLogins, Median(times), *std::max_element(times.begin(), times.end()),
              failed.load(), peak);
}

void RunRetr(const Service& service, int runs) {
  for (const char* user : {"large1", "large10"}) {
    std::vector<double> times;
    long peak = 0;
    std::size_t bytes = 0;
    for (int run = 0; run < runs; ++run) {
      Client client(service.Port());
      if (!LogIn(client, user)) throw std::runtime_error("retr login failed");
      std::atomic<bool> running{true};
      std::thread sampler([&] {
        while (running) {
          peak = std::max(peak, service.PssKiB());
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      const auto before = Clock::now();
      client.Send("RETR 1");
      bytes = client.ReadUntil("\r\n.\r\n");
      times.push_back(Milliseconds(Clock::now() - before));
      running = false;
      sampler.join();
      client.Command("QUIT");
      client.ReadUntil("never");
    }
    const double ms = Median(times);
    std::printf("retr %s: %zu bytes, median %.1f ms (%.1f KiB/ms), peak PSS %ld KiB\n", user,
                bytes, ms, static_cast<double>(bytes) / 1024.0 / ms, peak);
  }
}

// Complete TLS sessions per second of `clients` clients against `port`,
// each its own user (user0 ...) with ten messages.
double TlsSessionsPerSecond(SSL_CTX* tls, std::uint16_t port, const std::string& password,
                            int clients, int seconds, long& failed) {
  std::atomic<long> done{0};
  std::atomic<long> failures{0};
  const auto started = Clock::now();
  const auto stop_at = started + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string user = "user" + std::to_string(c);
      for (long n = 0; n < kMaxSessionsPerClient && Clock::now() < stop_at; ++n) {
        Client client(port, tls);
        if (client.Ok() && LogIn(client, user, password) &&
            client.Command("STAT").rfind("+OK 10 ", 0) == 0 &&
            client.Command("QUIT").rfind("+OK", 0) == 0 && client.ReadUntil("\n") == 0) {
          ++done;
        } else {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  failed = failures.load();
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(Clock::now() - started).count();
}

// Tarnel and the peer (when given) take turns at each client count, so a
// drift of the machine's speed touches both alike.
void RunTls(const Service& service, std::uint16_t peer_port, const std::string& peer_password,
            int seconds, int runs) {
  TlsClientContext tls;
  for (const int clients : kTlsClientCounts) {
    std::vector<double> ours;
    std::vector<double> peer;
    long ours_failed = 0;
    long peer_failed = 0;
    for (int run = 0; run < runs; ++run) {
      long failed = 0;
      ours.push_back(
          TlsSessionsPerSecond(tls.context, service.Pop3sPort(), "pw", clients, seconds, failed));
      ours_failed += failed;
      if (peer_port != 0) {
        peer.push_back(
            TlsSessionsPerSecond(tls.context, peer_port, peer_password, clients, seconds, failed));
        peer_failed += failed;
      }
    }
    std::printf("tls: %2d clients: tarnel %.0f sessions/s (median of %d, %ld failed)", clients,
                Median(ours), runs, ours_failed);
    if (peer_port != 0) {
      std::printf(", peer %.0f sessions/s (%ld failed), ratio %.2f", Median(peer), peer_failed,
                  Median(ours) / Median(peer));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
}

void RunTlsIdle(const Service& service) {
  TlsClientContext tls;
  const long before = service.PssKiB();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kIdleSessions; ++i) {
    auto client = std::make_unique<Client>(service.Pop3sPort(), tls.context);
    if (!LogIn(*client, "idle" + std::to_string(i))) {
      throw std::runtime_error("idle TLS login failed");
    }
    clients.push_back(std::move(client));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long with_sessions = service.PssKiB();
  std::printf("tls-idle: PSS %ld KiB before, %ld KiB (%.2f MiB) with %d idle TLS sessions\n",
              before, with_sessions, static_cast<double>(with_sessions) / 1024.0, kIdleSessions);
}

void RunTlsRetr(const Service& service, int runs) {
  TlsClientContext tls;
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int run = 0; run < runs; ++run) {
    Client client(service.Pop3sPort(), tls.context);
    if (!LogIn(client, "large10")) throw std::runtime_error("retr login failed");
    const auto before = Clock::now();
    client.Send("RETR 1");
    bytes = client.ReadUntil("\r\n.\r\n");
    times.push_back(Milliseconds(Clock::now() - before));
    client.Command("QUIT");
    client.ReadUntil("never");
  }
  const double ms = Median(times);
  std::printf("tls-retr large10: %zu bytes, median %.1f ms (%.1f KiB/ms)\n", bytes, ms,
              static_cast<double>(bytes) / 1024.0 / ms);
}

// A self-signed P-256 certificate for localhost in `folder`, made with the
// openssl command.
Certificate MakeCertificate(const fs::path& folder) {
  Certificate made{(folder / "tls.crt").string(), (folder / "tls.key").string()};
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj /CN=localhost -keyout '" + made.key + "' -out '" + made.certificate +
      "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return made;
}

// The scratch folder: settings, users and their mailboxes.
fs::path Prepare() {
  std::string pattern = (fs::temp_directory_path() / "tarnel-bench-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  const fs::path mailbox = folder / "mailbox";
  fs::create_directories(folder / "drop");
  std::string users;
  auto add_user = [&users](const std::string& name) {
    users += name + ":" + tarnel::ScramblePassword("pw") + "\r\n";
  };
  for (int c = 0; c < kSessionClients; ++c) {
    add_user("user" + std::to_string(c));
    FillMailbox(mailbox / ("user" + std::to_string(c)), kMessagesPerUser, kMessageSize);
  }
  for (int i = 0; i < kIdleSessions; ++i) {
    add_user("idle" + std::to_string(i));
    FillMailbox(mailbox / ("idle" + std::to_string(i)), kMessagesPerUser, kMessageSize);
  }
  add_user("big");
  FillMailbox(mailbox / "big", kBigBoxMessages, kMessageSize);
  add_user("large1");
  FillMailbox(mailbox / "large1", 1, 1'000'000);
  add_user("large10");
  FillMailbox(mailbox / "large10", 1, 10'000'000);
  WriteText(folder / "userlist.txt", users);
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s TARNELSVC\n"
                 "       [sessions|bigbox|idle|idle-cpu|retr|biglist|tls|tls-idle|tls-retr|all]\n"
                 "       [--seconds N] [--runs N] [--cert FILE --key FILE] [--peer-port N]\n"
                 "       [--peer-pass TEXT]\n",
                 argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  std::string scenario = "all";
  int seconds = 5;
  bool seconds_given = false;
  int runs = 7;
  Certificate given;
  int peer_port = 0;
  std::string peer_password = "pw";
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--seconds" && has_value) {
      seconds = std::clamp(std::atoi(argv[++i]), 1, 300);
      seconds_given = true;
    } else if (arg == "--runs" && has_value) {
      runs = std::clamp(std::atoi(argv[++i]), 1, 100);
    } else if (arg == "--cert" && has_value) {
      given.certificate = fs::absolute(argv[++i]).string();
    } else if (arg == "--key" && has_value) {
      given.key = fs::absolute(argv[++i]).string();
    } else if (arg == "--peer-port" && has_value) {
      peer_port = std::clamp(std::atoi(argv[++i]), 0, 65535);
    } else if (arg == "--peer-pass" && has_value) {
      peer_password = argv[++i];
    } else {
      scenario = arg;
    }
  }
  const fs::path folder = Prepare();
  int status = 0;
  try {
    const bool all = scenario == "all";
    const bool tls = all || scenario.starts_with("tls");
    const Certificate pair =
        !tls || !given.certificate.empty() ? given : MakeCertificate(folder);
    // A fresh service per scenario, so one run's memory does not colour the next.
    if (all || scenario == "idle") RunIdle(Service(program, folder));
    if (all || scenario == "idle-cpu") {
      RunIdleCpu(Service(program, folder), seconds_given ? seconds : 60);
    }
    if (all || scenario == "sessions") RunSessions(Service(program, folder), seconds);
    if (all || scenario == "bigbox") RunBigBox(Service(program, folder), runs);
    if (all || scenario == "retr") RunRetr(Service(program, folder), runs);
    if (all || scenario == "biglist") RunBigList(Service(program, folder), folder);
    if (all || scenario == "tls-idle") RunTlsIdle(Service(program, folder, &pair));
    if (all || scenario == "tls") {
      RunTls(Service(program, folder, &pair), static_cast<std::uint16_t>(peer_port),
             peer_password, seconds, std::min(runs, 5));
    }
    if (all || scenario == "tls-retr") RunTlsRetr(Service(program, folder, &pair), runs);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pop3_load: %s\n", error.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
