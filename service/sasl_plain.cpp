#include "sasl_plain.h"

#include <openssl/evp.h>

#include <vector>

namespace tarnel {
namespace {

// Strict base64: only text that encodes back to exactly itself is accepted,
// which rules out white space, stray characters, misplaced padding and
// non-zero bits in the last character.
bool DecodeBase64(std::string_view text, std::string& bytes) {
  if (text == "=") {
    bytes.clear();
    return true;
  }
  if (text.empty() || text.size() % 4 != 0) return false;
  std::vector<unsigned char> decoded(text.size() / 4 * 3 + 1);
  const int length = EVP_DecodeBlock(decoded.data(),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return false;
  // EVP_DecodeBlock counts the bytes that the padding stands for.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  const std::size_t size = static_cast<std::size_t>(length) - padding;
  std::vector<unsigned char> again(text.size() + 1);
  const int again_length = EVP_EncodeBlock(again.data(), decoded.data(), static_cast<int>(size));
  if (std::string_view(reinterpret_cast<const char*>(again.data()),
                       static_cast<std::size_t>(again_length)) != text) {
    return false;
  }
  bytes.assign(reinterpret_cast<const char*>(decoded.data()), size);
  return true;
}

}  // namespace

PlainResult DecodePlain(std::string_view base64, PlainCredentials& credentials) {
  std::string message;
  if (!DecodeBase64(base64, message)) return PlainResult::BadBase64;
  const std::size_t first = message.find('\0');
  const std::size_t second = first == std::string::npos ? first : message.find('\0', first + 1);
  if (second == std::string::npos || message.find('\0', second + 1) != std::string::npos) {
    return PlainResult::Malformed;
  }
  const std::string_view whole = message;
  const std::string_view authorization = whole.substr(0, first);
  const std::string_view user = whole.substr(first + 1, second - first - 1);
  const std::string_view password = whole.substr(second + 1);
  if (user.empty() || password.empty()) return PlainResult::Malformed;
  if (!authorization.empty() && authorization != user) return PlainResult::ForeignAuthorization;
  credentials.user = user;
  credentials.password = password;
  return PlainResult::Ok;
}

}  // namespace tarnel
