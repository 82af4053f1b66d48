#include "program_folder.h"

#include <unistd.h>

#include <array>
#include <climits>

namespace tarnel {
namespace {

std::string& OverrideFolder() {
  static std::string folder;
  return folder;
}

std::string ExecutablePath() {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

void ProgramFolder::Override(std::string_view dir) {
  std::string folder(dir);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  OverrideFolder() = std::move(folder);
}

std::string ProgramFolder::GetFolder() {
  if (!OverrideFolder().empty()) return OverrideFolder();
  std::string path = ExecutablePath();
  CutAfterLastSeparator(path, '/');
  return path;
}

std::string ProgramFolder::FilePath(std::string_view name) {
  return GetFolder().append(name);
}

void ProgramFolder::CutAfterLastSeparator(std::string& path, char separator) {
  const std::size_t last = path.rfind(separator);
  path.resize(last == std::string::npos ? 0 : last + 1);
}

}  // namespace tarnel
