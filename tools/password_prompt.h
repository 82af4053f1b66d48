// Reading a new password for tarnelctl: never from the command line, where
// every user of the machine could see it in the process list.
#pragma once

#include <optional>
#include <string>

namespace tarnel::ctl {

// One line of standard input (its LF and a CR before it removed), for
// scripts. Empty (nullopt) when standard input ends before any byte.
std::optional<std::string> ReadPasswordLine();

// Asks on the terminal twice without echo. Empty, with `problem` saying why,
// when standard input is no terminal, the input ends or the two differ.
std::optional<std::string> AskPasswordTwice(std::string& problem);

}  // namespace tarnel::ctl
