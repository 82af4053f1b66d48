#include "filter_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  return line >= text.size() || text[line] == '\r' || text[line] == '\n' || text[line] == '[';
}

// Start of the first line (after the header line) of the first section
// headed "[address]"; kNoLine when there is none or its header is the last line.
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

}  // namespace

bool FilterTable::LoadFilterTable(const std::string& path) {
  FreeFilterTable();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0) return false;
  const auto size = static_cast<std::size_t>(status.st_size);
  MemoryBlock text = server_.AllocMemory(size + 1);  // + the terminating 0
  if (!text) return false;
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(file.get(), text.data() + filled, size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;  // the file shrank meanwhile; keep what is there
    filled += static_cast<std::size_t>(got);
  }
  text_ = std::move(text);
  return true;
}

std::string_view FilterTable::Text() const {
  // Zero-terminated: text after a 0 byte in the file is not looked at.
  return text_ ? std::string_view(text_.As<const char>()) : std::string_view();
}

UserLookup FilterTable::LookupUser(std::string& folder, std::string_view address,
                                   std::size_t index) const {
  if (address.size() > kMaxRecipientAddress) return UserLookup::End;
  const std::string_view text = Text();
  std::size_t line = FindSection(text, address);
  if (line == kNoLine) {
    if (index == 0 && address != kDefaultAddress) return LookupUser(folder, kDefaultAddress, 0);
    return UserLookup::End;
  }
  if (EndsSection(text, line)) return UserLookup::End;
  for (std::size_t step = 0; step < index; ++step) {
    line = NextLine(text, line);
    if (line == kNoLine || EndsSection(text, line)) return UserLookup::End;
  }
  const std::string_view rest = text.substr(line);
  const std::string_view user = rest.substr(0, rest.find_first_of("\r\n"));
  const std::string& root = server_.MailBox();
  if (root.size() + 1 + user.size() > kMaxPathLength) return UserLookup::PathTooLong;
  folder.assign(root).append("/").append(user);
  return UserLookup::Found;
}

}  // namespace tarnel
