// The TLS layer under the session: loading the certificate pair, the
// handshake with its deadline, and the switch of a plain connection to TLS.
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sasl_plain.h"
#include "tarnel_limits.h"
#include "socket.h"
#include "test_support.h"
#include "tls_context.h"

namespace tarnel {
namespace {

using test::RawClient;
using test::TempFolder;
using test::WriteFile;

using Clock = std::chrono::steady_clock;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::MakeCertificate(folder_ / "first"));
    ASSERT_TRUE(test::MakeCertificate(folder_ / "second"));
  }

  std::string Path(const std::string& name) const { return folder_ / name; }

  TempFolder folder_;
};

// A listener with one accepted connection whose client side is `client`.
struct Connected {
  Socket listener;
  Socket server;
  std::optional<RawClient> client;

  Connected() {
    EXPECT_TRUE(listener.Listen(0));
    client.emplace(listener.LocalPort());
    EXPECT_TRUE(listener.Accept(server));
  }
};

// The client side of TLS over a RawClient's socket (blocking, 5 s reads).
class TlsClient {
 public:
  explicit TlsClient(int fd)
      : context_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(context_.get())) {
    SSL_set_fd(ssl_.get(), fd);
  }
  bool Handshake() { return SSL_connect(ssl_.get()) == 1; }
  bool Send(const std::string& text) {
    return SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size())) ==
           static_cast<int>(text.size());
  }
  std::string ReadLine() {
    std::string line;
    char byte;
    while (SSL_read(ssl_.get(), &byte, 1) == 1) {
      line += byte;
      if (byte == '\n') break;
    }
    return line;
  }

 private:
  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

bool SameCertificate(X509* certificate, const std::string& file) {
  FILE* stream = std::fopen(file.c_str(), "r");
  if (stream == nullptr) return false;
  X509* stored = PEM_read_X509(stream, nullptr, nullptr, nullptr);
  std::fclose(stream);
  const bool same = stored != nullptr && X509_cmp(certificate, stored) == 0;
  X509_free(stored);
  return same;
}

std::string ReadOne(Socket& socket) {
  std::array<char, kCommandLineSize> line{};
  return socket.ReadLine(line) == ReadResult::Line ? std::string(line.data()) : "(failed)";
}

TEST_F(TlsTest, LoadNamesTheFileAndTheReasonAndKeepsTheLoadedPair) {
  TlsContext context;
  std::string error;
  EXPECT_FALSE(context.IsLoaded());
  EXPECT_EQ(context.NewConnection(), nullptr);
  ASSERT_TRUE(context.Load(Path("first.crt"), Path("first.key"), error)) << error;
  EXPECT_TRUE(context.IsLoaded());

  WriteFile(Path("garbage.pem"), "not a certificate\n");
  struct Case {
    std::string certificate, key, expected;
  } cases[] = {
      {Path("missing.crt"), Path("first.key"),
       Path("missing.crt") + ": No such file or directory"},
      {Path("garbage.pem"), Path("first.key"), Path("garbage.pem") + ": no start line"},
      {Path("first.crt"), Path("garbage.pem"), Path("garbage.pem") + ": "},
      {Path("first.crt"), Path("second.key"),
       Path("second.key") + ": key values mismatch (not the key of " + Path("first.crt") + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate + " " + c.key);
    EXPECT_FALSE(context.Load(c.certificate, c.key, error));
    EXPECT_TRUE(error.starts_with(c.expected)) << error;
  }
  // The first pair is still the one handshakes use.
  SSL* ssl = context.NewConnection();
  ASSERT_NE(ssl, nullptr);
  ASSERT_NE(SSL_get_certificate(ssl), nullptr);
  char name[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(SSL_get_certificate(ssl)), NID_commonName,
                            name, sizeof name);
  EXPECT_STREQ(name, "localhost");
  SSL_free(ssl);
}

TEST_F(TlsTest, HandshakeThatNeverComesEndsAtTheDeadline) {
  TlsContext context;
  std::string error;
  ASSERT_TRUE(context.Load(Path("first.crt"), Path("first.key"), error)) << error;
  Connected pair;
  const auto begin = Clock::now();
  std::string reason;
  EXPECT_EQ(pair.server.StartTls(context, begin + std::chrono::milliseconds(300), reason),
            HandshakeResult::TimedOut);
  const auto waited = Clock::now() - begin;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(reason, "timed out");
  EXPECT_FALSE(pair.server.IsEncrypted());
  EXPECT_TRUE(pair.client->Closed());  // no plaintext may follow
}

TEST_F(TlsTest, PlaintextInsteadOfAHandshakeFailsWithOpenSslsReason) {
  TlsContext context;
  std::string error;
  ASSERT_TRUE(context.Load(Path("first.crt"), Path("first.key"), error)) << error;
  Connected pair;
  pair.client->Send("USER alice\r\n");
  std::string reason;
  EXPECT_EQ(pair.server.StartTls(context, Clock::now() + std::chrono::seconds(10), reason),
            HandshakeResult::Failed);
  EXPECT_EQ(reason, "wrong version number");
}

TEST_F(TlsTest, BytesSentBeforeTheHandshakeAreNeverReadThroughTls) {
  TlsContext context;
  std::string error;
  ASSERT_TRUE(context.Load(Path("first.crt"), Path("first.key"), error)) << error;
  Connected pair;
  // One packet: the switch command and a command meant to run inside TLS.
  ASSERT_TRUE(pair.client->Send("STLS\r\nUSER alice\r\n"));
  EXPECT_EQ(ReadOne(pair.server), "STLS");
  std::thread client_side([&pair] {
    TlsClient tls(pair.client->fd());
    ASSERT_TRUE(tls.Handshake());
    ASSERT_TRUE(tls.Send("NOOP\r\n"));
    EXPECT_EQ(tls.ReadLine(), "+OK\r\n");
  });
  std::string reason;
  EXPECT_EQ(pair.server.StartTls(context, Clock::now() + std::chrono::seconds(10), reason),
            HandshakeResult::Done)
      << reason;
  EXPECT_TRUE(pair.server.IsEncrypted());
  EXPECT_EQ(ReadOne(pair.server), "NOOP");
  EXPECT_TRUE(pair.server.SendText("+OK\r\n"));
  client_side.join();
}

TEST_F(TlsTest, ReloadedPairServesNewConnectionsWhileEarlierOnesKeepTheirs) {
  TlsContext context;
  std::string error;
  ASSERT_TRUE(context.Load(Path("first.crt"), Path("first.key"), error)) << error;
  SSL* before = context.NewConnection();
  ASSERT_TRUE(context.Load(Path("second.crt"), Path("second.key"), error)) << error;
  SSL* after = context.NewConnection();
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(SameCertificate(SSL_get_certificate(before), Path("first.crt")));
  EXPECT_TRUE(SameCertificate(SSL_get_certificate(after), Path("second.crt")));
  SSL_free(before);
  SSL_free(after);
}

TEST(SaslPlainTest, DecodesStrictlyAndChecksTheIdentities) {
  struct Case {
    std::string base64;
    PlainResult result;
    std::string user, password;
  } cases[] = {
      {"AGFsaWNlAHNlY3JldA==", PlainResult::Ok, "alice", "secret"},            // \0alice\0secret
      {"YWxpY2UAYWxpY2UAc2VjcmV0", PlainResult::Ok, "alice", "secret"},        // alice\0alice\0secret
      {"Ym9iAGFsaWNlAHNlY3JldA==", PlainResult::ForeignAuthorization, "", ""}, // bob\0alice\0secret
      {"AGFsaWNlAA==", PlainResult::Malformed, "", ""},                        // \0alice\0
      {"AABzZWNyZXQ=", PlainResult::Malformed, "", ""},                        // \0\0secret
      {"YWxpY2U=", PlainResult::Malformed, "", ""},                            // alice
      {"AGFsaWNlAHNlY3JldAB4", PlainResult::Malformed, "", ""},                // a third NUL
      {"=", PlainResult::Malformed, "", ""},                                   // empty message
      {"AGFsaWNlAHNlY3JldA=", PlainResult::BadBase64, "", ""},                 // length
      {"AGFsaWNlAHNlY3JldA", PlainResult::BadBase64, "", ""},                  // no padding
      {"AGFsaWNlAHNlY3JldA=A", PlainResult::BadBase64, "", ""},                // padding inside
      {"AGFsaWNl AHNlY3JldA==", PlainResult::BadBase64, "", ""},               // space
      {"AGFsaWNlAHNlY3JldB==", PlainResult::BadBase64, "", ""},                // stray bits
      {"AGFsaWNl*HNlY3JldA==", PlainResult::BadBase64, "", ""},                // alphabet
      {"", PlainResult::BadBase64, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base64);
    PlainCredentials credentials;
    EXPECT_EQ(DecodePlain(c.base64, credentials), c.result);
    EXPECT_EQ(credentials.user, c.user);
    EXPECT_EQ(credentials.password, c.password);
  }
}

}  // namespace
}  // namespace tarnel
