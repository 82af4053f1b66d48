// The envelope lines that head every file in Drop: tarnel-drop writes them,
// the sorter reads and strips them. One "x-sender: " line, then one
// "x-receiver: " line per recipient, each ending in CR LF.
#pragma once

#include <string_view>

namespace tarnel {

inline constexpr std::string_view kEnvelopeSenderPrefix = "x-sender: ";
inline constexpr std::string_view kEnvelopeReceiverPrefix = "x-receiver: ";

}  // namespace tarnel
