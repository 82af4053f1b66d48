// Message files, in Drop and in the mailbox folders alike: a name that ends
// in ".eml" (exactly, lower case) is a message; other files are left alone.
#pragma once

#include <string_view>

namespace tarnel {

inline constexpr std::string_view kMessageSuffix = ".eml";

inline bool IsMessageName(std::string_view name) { return name.ends_with(kMessageSuffix); }

}  // namespace tarnel
