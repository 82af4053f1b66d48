#include "filter_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace tarnel {
namespace {

constexpr std::string_view kDefaultAddress = "default";
constexpr std::size_t kNoLine = std::string_view::npos;

// Start of the line after the one starting at `line`, or kNoLine when that
// line has no line end (LF, alone or after CR).
std::size_t NextLine(std::string_view text, std::size_t line) {
  const std::size_t end = text.find('\n', line);
  return end == kNoLine ? kNoLine : end + 1;
}

// A line that ends a section: empty, the next header, or the end of the text.
bool EndsSection(std::string_view text, std::size_t line) {
  return line == kNoLine || line >= text.size() || text[line] == '\r' || text[line] == '\n' ||
         text[line] == '[';
}

// Start of the first line after the first header naming `address`; kNoLine
// when there is none or that header is the last line.
std::size_t FindSection(std::string_view text, std::string_view address) {
  for (std::size_t line = 0; line != kNoLine && line < text.size(); line = NextLine(text, line)) {
    const std::string_view rest = text.substr(line);
    if (rest.size() > address.size() + 1 && rest[0] == '[' &&
        rest.substr(1, address.size()) == address && rest[address.size() + 1] == ']') {
      return NextLine(text, line);
    }
  }
  return kNoLine;
}

std::string_view LineAt(std::string_view text, std::size_t line) {
  const std::string_view rest = text.substr(line);
  return rest.substr(0, rest.find_first_of("\r\n"));
}

bool IsControl(unsigned char byte) {
  return (byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') || byte == 0x7F;
}

// Why `text` is no filter, or empty when it is one.
std::string FindProblem(std::string_view text) {
  std::size_t line_number = 1;
  bool has_section = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (IsControl(byte)) {
      return "line " + std::to_string(line_number) + " holds a control byte (not a text file?)";
    }
    if (byte == '\r' && (at + 1 == text.size() || text[at + 1] != '\n')) {
      return "line " + std::to_string(line_number) +
             " ends in a lone CR (save it with LF or CR LF line ends)";
    }
    if (byte == '\n') ++line_number;
    const bool line_start = at == 0 || text[at - 1] == '\n';
    if (line_start && byte == '[' && text.find('\n', at) != kNoLine) has_section = true;
  }
  if (!has_section) return "no section header such as [default]";
  return {};
}

}  // namespace

bool FilterTable::Load(const std::string& path, std::string& problem) {
  text_.clear();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0) {
    problem = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    problem = "not a regular file";
    return false;
  }
  if (static_cast<std::size_t>(status.st_size) > kMaxFilterFileSize) {
    problem = "larger than " + std::to_string(kMaxFilterFileSize) + " bytes";
    return false;
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem = std::strerror(errno);
      return false;
    }
    if (got == 0) break;  // the file shrank meanwhile; keep what is there
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  return Parse(std::move(text), problem);
}

bool FilterTable::Parse(std::string text, std::string& problem) {
  text_.clear();
  problem = FindProblem(text);
  if (!problem.empty()) return false;
  text_ = std::move(text);
  return true;
}

std::vector<std::string_view> FilterTable::Route(std::string_view address) const {
  std::vector<std::string_view> users;
  if (address.size() > kMaxRecipientAddress) return users;
  const std::string_view text = text_;
  const std::size_t section = FindSection(text, address);
  if (section == kNoLine) {
    if (address != kDefaultAddress) {
      const std::size_t fallback = FindSection(text, kDefaultAddress);
      if (!EndsSection(text, fallback)) users.push_back(LineAt(text, fallback));
    }
    return users;
  }
  for (std::size_t line = section; !EndsSection(text, line); line = NextLine(text, line)) {
    users.push_back(LineAt(text, line));
  }
  return users;
}

std::vector<FilterUserLine> FilterTable::UserLines() const {
  std::vector<FilterUserLine> lines;
  const std::string_view text = text_;
  bool in_section = false;
  std::size_t number = 1;
  for (std::size_t line = 0; line != kNoLine && line < text.size();
       line = NextLine(text, line), ++number) {
    if (text[line] == '[') {
      in_section = NextLine(text, line) != kNoLine;
    } else if (EndsSection(text, line)) {
      in_section = false;
    } else if (in_section) {
      lines.push_back({number, LineAt(text, line)});
    }
  }
  return lines;
}

}  // namespace tarnel
