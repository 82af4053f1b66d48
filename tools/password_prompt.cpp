#include "password_prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace tarnel::ctl {
namespace {

// Turns the terminal's echo off for its lifetime.
class EchoOff {
 public:
  EchoOff() : active_(::tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!active_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_;
};

std::optional<std::string> Prompt(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
  std::optional<std::string> line;
  {
    const EchoOff quiet;
    line = ReadPasswordLine();
  }
  std::fputs("\n", stderr);
  return line;
}

}  // namespace

std::optional<std::string> ReadPasswordLine() {
  std::string line;
  if (!std::getline(std::cin, line) && line.empty()) return std::nullopt;
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

std::optional<std::string> AskPasswordTwice(std::string& problem) {
  if (::isatty(STDIN_FILENO) == 0) {
    problem = "standard input is no terminal; give the password with --password-stdin";
    return std::nullopt;
  }
  const std::optional<std::string> first = Prompt("New password: ");
  const std::optional<std::string> second = first ? Prompt("Repeat the password: ") : first;
  if (!first || !second) {
    problem = "no password given";
    return std::nullopt;
  }
  if (*first != *second) {
    problem = "the two passwords differ; nothing changed";
    return std::nullopt;
  }
  return first;
}

}  // namespace tarnel::ctl
