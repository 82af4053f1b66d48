// tarnelctl config get | set | check: the keys of tarnel.ini.
#include "ctl_command.h"

namespace tarnel::ctl {

std::span<const Command> ConfigCommands() { return {}; }

}  // namespace tarnel::ctl
