// The client message of the SASL PLAIN mechanism (RFC 4616) as AUTH PLAIN
// receives it in base64: "authzid NUL authcid NUL password".
#pragma once

#include <string>
#include <string_view>

namespace tarnel {

enum class PlainResult {
  Ok,                    // user and password set
  BadBase64,             // not canonical base64 (RFC 4648): wrong alphabet, padding or length
  Malformed,             // not three fields, or an empty user or password
  ForeignAuthorization,  // asks to act as another user than the one authenticated
};

struct PlainCredentials {
  std::string user;      // the authentication identity
  std::string password;
};

// Decodes `base64` ("=" stands for an empty message) and splits it. The
// authorization identity must be empty or equal the user.
PlainResult DecodePlain(std::string_view base64, PlainCredentials& credentials);

}  // namespace tarnel
