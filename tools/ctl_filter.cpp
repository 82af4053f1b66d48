// tarnelctl filter check | route: filter.txt as the sorter reads it.
#include "ctl_command.h"

namespace tarnel::ctl {

std::span<const Command> FilterCommands() { return {}; }

}  // namespace tarnel::ctl
