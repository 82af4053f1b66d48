// The folder that holds the shared files tarnel.ini, userlist.txt and filter.txt.
#pragma once

#include <string>
#include <string_view>

namespace tarnel {

class ProgramFolder {
 public:
  // Uses `dir` instead of the running program's folder (the --dir option).
  // Call before any thread starts.
  static void Override(std::string_view dir);

  // The folder of the running program's file (/proc/self/exe), or the
  // override, always with its trailing '/'.
  static std::string GetFolder();

  // `name` inside GetFolder().
  static std::string FilePath(std::string_view name);

  // Cuts `path` just behind its last `separator`; without one it becomes
  // empty. A '/' byte never occurs inside a UTF-8 multi-byte character, so a
  // byte walk never cuts a character in half.
  static void CutAfterLastSeparator(std::string& path, char separator);
};

}  // namespace tarnel
