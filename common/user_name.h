// The one rule for a user name. A name is a login, a line of userlist.txt and
// the name of the user's folder under MailBox, so the login, the sorter and
// both administration tools accept exactly the same names.
#pragma once

#include <cstddef>
#include <string_view>

#include "tarnel_limits.h"

namespace tarnel {

// The folder under MailBox that holds messages no user could receive; no
// login may read it.
inline constexpr std::string_view kBadmailFolderName = "Badmail";

// True when `name` can be a user: 1 to kMaxUserNameLength bytes; names exactly
// one folder under MailBox (no "/", not "." or ".."); fits one userlist.txt
// line (no ":" and no control character such as CR, LF, tab or NUL); has no
// "\" (read as a separator by the tools of other systems); and is not the
// Badmail folder in any letter case.
bool IsValidUserName(std::string_view name);

}  // namespace tarnel
