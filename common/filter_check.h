// The checks of filter.txt that tarnelctl's "filter check" and the dialog's
// filter page run before a filter is used: what the sorter would do with it
// that its writer most likely did not mean.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "user_list.h"

namespace tarnel {

enum class FindingLevel {
  Error,    // mail would go where no login can read it, or nowhere sensible
  Warning,  // a line the sorter ignores, or a choice that may be meant
};

struct FilterFinding {
  std::size_t line;  // counted from 1; 0 for the file as a whole
  FindingLevel level;
  std::string text;
};

// Checks the filter `text` against the users of `users`: a text the sorter
// cannot read at all (or larger than it reads), user names that are no valid
// folder names, white space around names, users not in userlist.txt
// (errors); duplicate sections, sections without users, lines outside any
// section, a missing or empty [default] (warnings). In line order.
std::vector<FilterFinding> CheckFilter(std::string_view text, const UserTable& users);

// True when some finding is an error.
bool HasErrors(const std::vector<FilterFinding>& findings);

}  // namespace tarnel
