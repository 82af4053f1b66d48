#include "tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509err.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "tarnel_limits.h"

namespace tarnel {
namespace {

// ALPN protocol list in wire format: one length byte, then the name.
constexpr unsigned char kAlpnPop3[] = {4, 'p', 'o', 'p', '3'};
// Ties sessions resumed from a ticket to this service.
constexpr unsigned char kSessionContext[] = "tarnel-pop3";

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ContextHandle = std::unique_ptr<SSL_CTX, ContextFree>;

// A client that offers ALPN must offer "pop3": a TLS connection meant for
// another protocol is refused rather than answered with POP3 (the
// cross-protocol attacks known as ALPACA).
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_length,
               const unsigned char* offered, unsigned int offered_length, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, kAlpnPop3, sizeof kAlpnPop3, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The root cause of the last failure: the first error OpenSSL queued (the
// later ones only say which layer passed it on), or the system's reason when
// a file could not be read. The queue is emptied.
std::string LastReason() {
  const unsigned long code = ERR_peek_error();
  std::string reason;
  if (code == 0) {
    reason = std::strerror(errno);
  } else if (ERR_SYSTEM_ERROR(code)) {
    reason = std::strerror(static_cast<int>(ERR_GET_REASON(code)));
  } else if (const char* text = ERR_reason_error_string(code)) {
    reason = text;
  } else {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    reason = buffer.data();
  }
  ERR_clear_error();
  return reason;
}

ContextHandle NewServerContext() {
  ContextHandle context(SSL_CTX_new(TLS_server_method()));
  if (!context) return context;
  SSL_CTX* raw = context.get();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // Client-started renegotiation only costs the server work.
  SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  // Writes may end part-way and be retried with the rest; idle connections
  // give their read and write buffers back.
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  // Resumption works from the tickets alone, so no server-side session
  // cache grows with the number of clients.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(raw, kTlsTicketsPerHandshake);
  SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(raw, SelectAlpn, nullptr);
  return context;
}

}  // namespace

TlsContext::~TlsContext() { SSL_CTX_free(current_); }

bool TlsContext::Load(const std::string& certificate_file, const std::string& key_file,
                      std::string& error) {
  ERR_clear_error();
  ContextHandle context = NewServerContext();
  if (!context) {
    error = "TLS set-up failed: " + LastReason();
    return false;
  }
  errno = 0;
  if (SSL_CTX_use_certificate_chain_file(context.get(), certificate_file.c_str()) != 1) {
    error = certificate_file + ": " + LastReason();
    return false;
  }
  errno = 0;
  if (SSL_CTX_use_PrivateKey_file(context.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1) {
    const unsigned long code = ERR_peek_error();
    const bool mismatch =
        ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
    error = key_file + ": " + LastReason();
    if (mismatch) error += " (not the key of " + certificate_file + ")";
    return false;
  }
  std::lock_guard guard(lock_);
  SSL_CTX_free(current_);  // connections made from it hold their own reference
  current_ = context.release();
  return true;
}

bool TlsContext::IsLoaded() const {
  std::lock_guard guard(lock_);
  return current_ != nullptr;
}

SSL* TlsContext::NewConnection() const {
  std::lock_guard guard(lock_);
  return current_ != nullptr ? SSL_new(current_) : nullptr;
}

}  // namespace tarnel
