// Shared test fixtures: a temporary folder, a raw TCP client on 127.0.0.1,
// file helpers, a bounded wait and a self-signed certificate.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "service_config.h"
#include "unique_fd.h"

namespace tarnel::test {

namespace fs = std::filesystem;

// A fresh folder under TMPDIR, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tarnel-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A configuration whose shared files (userlist.txt, filter.txt) lie in
// `folder` and whose port the kernel chooses; no folders, no log.
inline ServiceConfig TestConfig(const TempFolder& folder) {
  ServiceConfig config;
  config.folder = (folder.path() / "").string();
  config.port = 0;
  return config;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Makes a self-signed P-256 certificate for localhost and 127.0.0.1 with the
// openssl command: `stem`.crt and `stem`.key. True on success.
inline bool MakeCertificate(const std::string& stem) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
      " -keyout '" + stem + ".key' -out '" + stem + ".crt' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// Polls `condition` every 10 ms for at most `limit`; true once it holds.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A blocking TCP client for exact-byte protocol checks. Every read gives up
// after five seconds so a broken server fails the test instead of hanging it.
class RawClient {
 public:
  // Connects to `port` of 127.0.0.1, from the loopback address `source`
  // when one is given (any of 127/8).
  explicit RawClient(std::uint16_t port, const char* source = nullptr) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval timeout{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  bool Send(const std::string& bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // One line with its CR LF (or whatever arrived before the peer closed).
  std::string ReadLine() {
    std::string line;
    char byte;
    while (::recv(fd_.get(), &byte, 1, 0) == 1) {
      line += byte;
      if (byte == '\n') break;
    }
    return line;
  }

  // Bytes up to and including `terminator` (e.g. "\r\n.\r\n").
  std::string ReadUntil(const std::string& terminator) {
    std::string data;
    char byte;
    while (::recv(fd_.get(), &byte, 1, 0) == 1) {
      data += byte;
      if (data.size() >= terminator.size() &&
          data.compare(data.size() - terminator.size(), terminator.size(), terminator) == 0) {
        break;
      }
    }
    return data;
  }

  // Sends a command line and returns the one-line reply.
  std::string Command(const std::string& line) {
    Send(line + "\r\n");
    return ReadLine();
  }

  // True when the server has closed the connection (read returns 0).
  bool Closed() {
    char byte;
    return ::recv(fd_.get(), &byte, 1, 0) == 0;
  }

  void Close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  bool connected_ = false;
};

}  // namespace tarnel::test
