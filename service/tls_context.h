// The server side of TLS: the certificate chain and private key with the
// protocol choices every connection shares (TLS 1.2 and 1.3, OpenSSL's
// default ciphers in the server's order, session tickets, ALPN "pop3").
// A reload replaces the pair as a whole; connections already open keep the
// pair they started with.
#pragma once

#include <memory>
#include <mutex>
#include <string>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace tarnel {

class TlsContext {
 public:
  TlsContext() = default;
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Loads the PEM certificate chain (server certificate first) and the PEM
  // key and checks that they belong together. On success later handshakes
  // use the new pair; on failure the current pair stays and `error` names
  // the file and the reason.
  bool Load(const std::string& certificate_file, const std::string& key_file,
            std::string& error);

  // True once a pair has been loaded.
  bool IsLoaded() const;

  // A new server-side TLS object for one connection, using the current
  // pair; null when none is loaded or OpenSSL is out of memory. The caller
  // owns it (SSL_free).
  SSL* NewConnection() const;

 private:
  mutable std::mutex lock_;  // guards current_ against a reload during NewConnection
  SSL_CTX* current_ = nullptr;
};

}  // namespace tarnel
