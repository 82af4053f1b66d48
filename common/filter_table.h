// filter.txt: which local users receive the mail for which recipient address.
// The sorter routes every dropped message with it, and the command-line tool
// checks and tries it with the same code.
//
// A section is a header line "[address]" (the address byte for byte; text
// after the "]" is ignored) followed by one user name per line, up to an
// empty line, the next line starting with "[", or the end of the text. Lines
// end in CR LF or a bare LF; the last line needs no line end. Mail for an
// address without a section goes to the first user of "[default]"; a section
// without users routes to nobody (and not to "[default]"). Of two headers
// naming the same address the first counts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_limits.h"

namespace tarnel {

// A user line of some section, for checks that report where a name stands.
struct FilterUserLine {
  std::size_t line;  // counted from 1
  std::string_view name;
};

class FilterTable {
 public:
  // Reads the file at `path` and parses it (see Parse). False, with the table
  // empty and `problem` saying why, when the file cannot be read (with the
  // system's reason), is larger than kMaxFilterFileSize, or cannot be parsed.
  bool Load(const std::string& path, std::string& problem);

  // Takes `text` as the filter. False, with the table empty and `problem`
  // naming the line, when the text holds a control byte other than tab, CR
  // and LF (not a text file), a CR that is not followed by LF (a line end no
  // reader here knows), or no section header followed by a line end.
  bool Parse(std::string text, std::string& problem);

  // The user names that receive the mail for `address`, in file order: all
  // users of its section, or, when it has none, the first user of
  // "[default]" (all of them for the address "default" itself). Empty when
  // nobody does. The names are taken byte for byte and are not checked
  // here; they stay valid while the table lives unchanged.
  std::vector<std::string_view> Route(std::string_view address) const;

  // Every line that some section counts as a user, in file order.
  std::vector<FilterUserLine> UserLines() const;

 private:
  std::string text_;
};

}  // namespace tarnel
