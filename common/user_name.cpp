#include "user_name.h"

#include <algorithm>
#include <strings.h>

namespace tarnel {
namespace {

bool IsControl(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  return value < 0x20 || value == 0x7F;
}

bool IsBadmail(std::string_view name) {
  return name.size() == kBadmailFolderName.size() &&
         ::strncasecmp(name.data(), kBadmailFolderName.data(), name.size()) == 0;
}

}  // namespace

bool IsValidUserName(std::string_view name) {
  if (name.empty() || name.size() > kMaxUserNameLength) return false;
  if (name == "." || name == ".." || IsBadmail(name)) return false;
  return std::none_of(name.begin(), name.end(), [](char byte) {
    return byte == '/' || byte == '\\' || byte == ':' || IsControl(byte);
  });
}

}  // namespace tarnel
