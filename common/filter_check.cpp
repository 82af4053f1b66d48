#include "filter_check.h"

#include <algorithm>
#include <map>
#include <set>

#include "filter_table.h"
#include "user_name.h"

namespace tarnel {
namespace {

constexpr std::string_view kDefaultSection = "default";
constexpr std::string_view kBlanks = " \t";

// The text's lines without their line ends.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// What the sorter does with a user line naming `name`, as a finding.
void CheckUser(std::size_t line, std::string_view name, const std::set<std::string_view>& known,
               std::vector<FilterFinding>& findings) {
  const std::size_t first = name.find_first_not_of(kBlanks);
  const std::size_t last = name.find_last_not_of(kBlanks);
  if (first != 0 || last + 1 != name.size()) {
    findings.push_back({line, FindingLevel::Error,
                        "white space around the user name " + Quoted(name) +
                            " (the sorter takes names byte for byte)"});
  } else if (!IsValidUserName(name)) {
    findings.push_back({line, FindingLevel::Error,
                        Quoted(name) + " is no valid user name (the sorter refuses it)"});
  } else if (!known.contains(name)) {
    findings.push_back({line, FindingLevel::Error,
                        "user " + Quoted(name) + " is not in userlist.txt (no login can read "
                                                 "the mail sorted to it)"});
  }
}

// Headers: "[address]" starts a section; the first of two with the same
// address counts.
void CheckHeaders(const std::vector<std::string_view>& lines, const std::set<std::size_t>& users_at,
                  std::vector<FilterFinding>& findings) {
  std::map<std::string_view, std::size_t> first_header;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    const std::size_t number = index + 1;
    if (!line.starts_with('[')) continue;
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) {
      findings.push_back({number, FindingLevel::Warning,
                          "section header without ']': no address matches it"});
      continue;
    }
    const std::string_view address = line.substr(1, close - 1);
    const auto [earlier, fresh] = first_header.emplace(address, number);
    if (!fresh) {
      findings.push_back({number, FindingLevel::Warning,
                          "duplicate section [" + std::string(address) + "]: the one at line " +
                              std::to_string(earlier->second) + " counts, this one is ignored"});
    } else if (!users_at.contains(number + 1)) {
      findings.push_back({number, FindingLevel::Warning,
                          "section [" + std::string(address) + "] has no users: its mail goes "
                                                               "to nobody"});
    }
  }
  if (!first_header.contains(kDefaultSection)) {
    findings.push_back({0, FindingLevel::Warning,
                        "no [default] section: mail for addresses without a section goes to "
                        "nobody"});
  }
}

// Lines that are no header, not blank and in no section: the sorter skips them.
void CheckStrayLines(const std::vector<std::string_view>& lines,
                     const std::set<std::size_t>& users_at, std::vector<FilterFinding>& findings) {
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    if (line.empty() || line.starts_with('[') || users_at.contains(index + 1)) continue;
    findings.push_back({index + 1, FindingLevel::Warning,
                        "line " + Quoted(line) + " is outside any section and ignored"});
  }
}

}  // namespace

std::vector<FilterFinding> CheckFilter(std::string_view text, const UserTable& users) {
  std::vector<FilterFinding> findings;
  if (text.size() > kMaxFilterFileSize) {
    findings.push_back({0, FindingLevel::Error,
                        "larger than " + std::to_string(kMaxFilterFileSize) +
                            " bytes: the sorter does not read it"});
    return findings;
  }
  FilterTable table;
  std::string problem;
  if (!table.Parse(std::string(text), problem)) {
    findings.push_back({0, FindingLevel::Error, problem});
    return findings;
  }
  std::set<std::string_view> known;
  for (const UserEntry& entry : users.Entries()) known.insert(entry.name);

  const std::vector<std::string_view> lines = Lines(text);
  const std::vector<FilterUserLine> user_lines = table.UserLines();
  std::set<std::size_t> users_at;  // numbers of the lines naming a user
  for (const FilterUserLine& user : user_lines) {
    CheckUser(user.line, user.name, known, findings);
    users_at.insert(user.line);
  }
  CheckHeaders(lines, users_at, findings);
  CheckStrayLines(lines, users_at, findings);
  std::stable_sort(findings.begin(), findings.end(),
                   [](const FilterFinding& a, const FilterFinding& b) { return a.line < b.line; });
  return findings;
}

bool HasErrors(const std::vector<FilterFinding>& findings) {
  return std::any_of(findings.begin(), findings.end(), [](const FilterFinding& finding) {
    return finding.level == FindingLevel::Error;
  });
}

}  // namespace tarnel
