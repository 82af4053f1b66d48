/*
 * Tests a running PopServer over real sockets. Each test gets a fresh temporary folder with a user
 * list, a three-message mailbox for alice and a log file, then sends raw POP3 lines and compares
 * the exact reply bytes. SetUp builds the folder, starts the server and records its allocation
 * count. TearDown waits for every session to end and checks that the count is back to that value.
 * Run reads lines until the expected byte count arrives, so multi-line and pipelined replies are
 * checked byte for byte, and several tests also search the log for what was recorded or masked.
 */
#include "pop_session.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "password_scramble.h"
#include "pop_server.h"
#include "test_support.h"

namespace tarnel {
namespace {

using test::RawClient;
using test::ReadFile;
using test::TempFolder;
using test::WaitFor;
using test::WriteFile;

// The third message has lines that begin with a dot, so the RETR 3 exchange below expects them
// byte-stuffed as "..\r\n" and "...\r\n" before the closing ".\r\n".
const std::vector<std::string> kMessages = {
    "Subject: one\r\n\r\nbody 1\r\n",
    "Subject: two\r\n\r\nbody 2a\r\nbody 2b\r\n",
    "Subject: three\r\n\r\n.\r\n..\r\n",
};
// The reply to a successful login, whose octet count is the sum of all three message sizes, so any
// change to kMessages keeps it in step.
const std::string kLoginReply = "+OK alice has 3 messages (" +
                                 std::to_string(kMessages[0].size() + kMessages[1].size() +
                                                kMessages[2].size()) +
                                 " octets).\r\n";

// Takes a zero-based index, so Size(1) is the size of POP message 2.
std::string Size(std::size_t index) { return std::to_string(kMessages[index].size()); }

// One line to send and the exact bytes expected back.
struct Exchange {
  std::string send;
  // Run uses this string's length as the number of bytes to read, so it must hold the whole reply,
  // terminator included.
  std::string expect;
};

class PopSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Badmail folder's name, written in by hand, is no user in any letter case.
    WriteFile(folder_ / "userlist.txt", "alice:" + ScramblePassword("secret") + "\r\nbob:" +
                                            ScramblePassword("pw") + "\r\nBadmail:" +
                                            ScramblePassword("pw") + "\r\nBADMAIL:" +
                                            ScramblePassword("pw") + "\r\n");
    // Badmail exists as a mailbox folder next to alice, so the dialogue test can check that the
    // listed names Badmail and BADMAIL are still refused.
    std::filesystem::create_directories(folder_ / "mailbox/Badmail");
    std::filesystem::create_directories(alice_);
    for (std::size_t i = 0; i < kMessages.size(); ++i) {
      const std::string path = alice_ + "/m" + std::to_string(i + 1) + ".eml";
      WriteFile(path, kMessages[i]);
      // Fixed modification times of 1000, 1001 and 1002 seconds keep m1, m2 and m3 numbered 1, 2
      // and 3; a file written later during a test, such as big.eml, is newer and comes after them.
      const timespec times[2] = {{1000 + static_cast<time_t>(i), 0},
                                 {1000 + static_cast<time_t>(i), 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    std::filesystem::create_directory(folder_ / "drop");
    ServiceConfig config = test::TestConfig(folder_);
    config.mailbox = folder_ / "mailbox";
    config.drop = folder_ / "drop";
    config.logfile = log_path_;
    server_ = std::make_unique<PopServer>(config);
    ASSERT_TRUE(server_->Start());
    // Baseline for the leak check in TearDown, taken once the server is running.
    start_bytes_ = server_->AllocatedBytes();
  }
  void TearDown() override {
    // Every session has given back all it allocated.
    EXPECT_TRUE(WaitFor([this] { return server_->SessionCount() == 0; }));
    EXPECT_EQ(server_->AllocatedBytes(), start_bytes_);
    server_.reset();
  }

  std::unique_ptr<RawClient> Connect() {
    auto client = std::make_unique<RawClient>(server_->Port());
    EXPECT_TRUE(client->connected());
    // EXPECT rather than ASSERT, so a failed connect is reported and the test goes on with a
    // client whose reads come back empty.
    EXPECT_EQ(client->ReadLine(), "+OK TARNEL Version 0.1\r\n");
    return client;
  }
  // The replies to USER and PASS are not checked here; a failed login shows up as wrong replies in
  // the exchanges that follow.
  std::unique_ptr<RawClient> Login(const std::string& user = "alice",
                                   const std::string& password = "secret") {
    auto client = Connect();
    client->Command("USER " + user);
    client->Command("PASS " + password);
    return client;
  }

  // Sends each line and reads back exactly as many bytes as expected.
  static void Run(RawClient& client, const std::vector<Exchange>& exchanges) {
    for (const Exchange& exchange : exchanges) {
      SCOPED_TRACE(exchange.send);
      client.Send(exchange.send + "\r\n");
      std::string got;
      while (got.size() < exchange.expect.size()) {
        const std::string line = client.ReadLine();
        // An empty read stops the loop, so a closed connection makes the comparison fail instead
        // of waiting for more bytes.
        if (line.empty()) break;
        got += line;
      }
      EXPECT_EQ(got, exchange.expect);
    }
  }

  std::string SignOff() const {
    // The host name comes from the server, so the expected sign-off matches whatever machine runs
    // the test.
    return "+OK Pop server at " + server_->ComputerName() + " signing off.\r\n";
  }

  TempFolder folder_;
  // Built from folder_, which works only because folder_ is declared first and members are
  // initialised in declaration order.
  std::string alice_ = folder_ / "mailbox/alice";
  std::string log_path_ = folder_ / "tarnel.log";
  std::unique_ptr<PopServer> server_;
  std::int64_t start_bytes_ = 0;
};

TEST_F(PopSessionTest, AuthorizationReplies) {
  const std::string unknown = "-ERR Unknown command: ";
  // Each inner list runs on its own connection. The replies show that commands match on their
  // first four letters in any case and that the fifth byte is skipped whatever it is: "nOoPx" is a
  // NOOP, "USERX alice" has an empty argument and "USERXalice" names alice. STAT and PASS are
  // unknown before USER, user names are case-sensitive, a second USER replaces the pending name,
  // and after login USER and PASS are unknown.
  const std::vector<std::vector<Exchange>> dialogues = {
      {{"NOOP", "+OK\r\n"}, {"noop", "+OK\r\n"}, {"nOoPx", "+OK\r\n"}},
      {{"USE alice", unknown + "\"USE\"\r\n"}, {"STATS", unknown + "\"STATS\"\r\n"}},
      {{"PASS secret", unknown + "\"PASS\"\r\n"}},
      {{"STAT", unknown + "\"STAT\"\r\n"}, {"list 1", unknown + "\"list\"\r\n"}},
      {{" USER alice", unknown + "\" USER\"\r\n"}, {"", unknown + "\"\"\r\n"}},
      {{"USER", "-ERR Too few arguments for the user command.\r\n"},
       {"PASS secret", unknown + "\"PASS\"\r\n"}},
      {{"USERX alice", "-ERR Too few arguments for the user command.\r\n"},
       {"USERXalice", "+OK Password required for alice\r\n"}},
      {{"USER alice", "+OK Password required for alice\r\n"},
       {"PASS", "-ERR Too few arguments for the pass command.\r\n"},
       {"PASS wrong", "-ERR [AUTH] Password supplied for \"alice\" is incorrect.\r\n"},
       {"PASS secret", unknown + "\"PASS\"\r\n"}},
      {{"USER Alice", "+OK Password required for Alice\r\n"},
       {"PASS secret", "-ERR [AUTH] Password supplied for \"Alice\" is incorrect.\r\n"}},
      {{"USER Badmail", "+OK Password required for Badmail\r\n"},
       {"PASS pw", "-ERR [AUTH] Password supplied for \"Badmail\" is incorrect.\r\n"},
       {"USER BADMAIL", "+OK Password required for BADMAIL\r\n"},
       {"PASS pw", "-ERR [AUTH] Password supplied for \"BADMAIL\" is incorrect.\r\n"}},
      {{"USER ../alice", "+OK Password required for ../alice\r\n"},
       {"PASS secret", "-ERR [AUTH] Password supplied for \"../alice\" is incorrect.\r\n"}},
      {{"USER bob", "+OK Password required for bob\r\n"},
       {"user alice", "+OK Password required for alice\r\n"},
       {"pass secret", kLoginReply},
       {"USER bob", unknown + "\"USER\"\r\n"},
       {"PASS pw", unknown + "\"PASS\"\r\n"}},
  };
  for (const auto& dialogue : dialogues) {
    auto client = Connect();
    Run(*client, dialogue);
  }
}

TEST_F(PopSessionTest, AuthPlainDialogues) {
  // Used with and without padding: the unpadded form in a later dialogue must get the bad-base64
  // reply.
  const std::string plain_alice = "AGCosOOtRXHhM2JgsP==";  // "\0alice\0secret"
  const std::string unknown = "-ERR Unknown command: ";
  const std::string bad_base64 = "-ERR Bad base64 encoding.\r\n";
  // AUTH alone lists the mechanisms as a dot-ended list. AUTH PLAIN without data answers "+ " and
  // takes the next line as the credentials, where "*" cancels and leaves the session usable. A
  // second AUTH after success is unknown, and a failed AUTH after USER drops the pending name, so
  // the PASS that follows is unknown.
  const std::vector<std::vector<Exchange>> dialogues = {
      {{"AUTH", "+OK\r\nPLAIN\r\n.\r\n"}, {"AUTH CRAM-MD5", "-ERR Unsupported authentication mechanism.\r\n"}},
      {{"AUTH PLAIN " + plain_alice, kLoginReply}, {"AUTH PLAIN " + plain_alice, unknown + "\"AUTH\"\r\n"}},
      {{"auth plain", "+ \r\n"}, {plain_alice, kLoginReply}, {"STAT", "+OK 3 " + std::to_string(
          kMessages[0].size() + kMessages[1].size() + kMessages[2].size()) + "\r\n"}},
      {{"AUTH PLAIN YWxpY2UAYWxpY2UAc2VjcmV0", kLoginReply}},  // authzid = authcid
      {{"AUTH PLAIN", "+ \r\n"}, {"*", "-ERR Authentication cancelled.\r\n"}, {"NOOP", "+OK\r\n"}},
      {{"AUTH PLAIN AGFsaWNlAHNlY3JldA", bad_base64}, {"AUTH PLAIN", "+ \r\n"}, {"not base64!", bad_base64}},
      {{"AUTH PLAIN Ym9iAGCosOOtRXHhM2JgsP==", "-ERR [AUTH] Cannot log in as another user.\r\n"}},
      {{"AUTH PLAIN AGFsaWNlAA==", "-ERR Malformed PLAIN message.\r\n"}, {"AUTH PLAIN =", "-ERR Malformed PLAIN message.\r\n"}},
      {{"AUTH PLAIN AGFsaWNlAHdyb25n", "-ERR [AUTH] Password supplied for \"alice\" is incorrect.\r\n"}},
      // USER then AUTH: the pending name is dropped.
      {{"USER bob", "+OK Password required for bob\r\n"}, {"AUTH PLAIN AGFsaWNlAHdyb25n", "-ERR [AUTH] Password supplied for \"alice\" is incorrect.\r\n"},
       {"PASS pw", unknown + "\"PASS\"\r\n"}},
  };
  for (const auto& dialogue : dialogues) {
    {
      // The inner scope destroys the client, closing its socket before the wait below.
      auto client = Connect();
      Run(*client, dialogue);
    }
    // The next dialogue logs in again once the server has seen this one go.
    ASSERT_TRUE(WaitFor([this] { return server_->SessionCount() == 0; }));
  }
}

TEST_F(PopSessionTest, AuthLineMayHold253Bytes) {
  // "\0alice\0" and a 173-byte password: 240 bytes of base64.
  const std::string message = std::string("\0alice\0", 7) + std::string(173, 'p');
  // 7 + 173 = 180 bytes encode to 180 / 3 * 4 = 240 base64 characters. The return value counts
  // them without the terminating NUL.
  std::string response(240, '\0');
  ASSERT_EQ(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(response.data()),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            static_cast<int>(message.size())),
            240);
  auto client = Connect();
  // The three spaces pad the line: 13 bytes of "AUTH PLAIN   " plus 240 gives 253, and 255 with CR
  // LF. The password is wrong, so reaching the password check shows that the line was accepted.
  const std::string line = "AUTH PLAIN   " + response;  // RFC 2449's 255 octets with CR LF
  ASSERT_EQ(line.size(), 253u);
  Run(*client, {{line, "-ERR [AUTH] Password supplied for \"alice\" is incorrect.\r\n"}});
  // A fourth space makes 254 bytes, 256 with CR LF, which gets the too-long reply and a closed
  // connection.
  client->Send("AUTH PLAIN    " + response + "\r\n");  // one byte more
  EXPECT_EQ(client->ReadLine(), "-ERR Bad command or Parameter(s) are too long.\r\n");
  EXPECT_TRUE(client->Closed());
}

TEST_F(PopSessionTest, CapabilitiesWithoutTlsAndPipelinedCommandsAnsweredInOrder) {
  const std::string common =
      "+OK Capability list follows\r\nTOP\r\nUIDL\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\n"
      "PIPELINING\r\n";
  const std::string implementation = "IMPLEMENTATION Tarnel 0.1\r\n.\r\n";
  auto client = Connect();
  // Before login the list has USER and SASL PLAIN. With no TLS there is no STLS line, and STLS is
  // an unknown command.
  Run(*client, {{"CAPA", common + "USER\r\nSASL PLAIN\r\n" + implementation},
                {"STLS", "-ERR Unknown command: \"STLS\"\r\n"}});
  // Several commands in one packet, each answered in turn.
  client->Send("CAPA\r\nUSER alice\r\nPASS secret\r\nCAPA\r\nLIST 2\r\nQUIT\r\n");
  // One packet holds six commands; the replies are read back in sending order. The second CAPA
  // comes after login and lacks the USER and SASL lines, and LIST 2 reports message 2.
  EXPECT_EQ(client->ReadUntil("\r\n.\r\n"), common + "USER\r\nSASL PLAIN\r\n" + implementation);
  EXPECT_EQ(client->ReadLine(), "+OK Password required for alice\r\n");
  EXPECT_EQ(client->ReadLine(), kLoginReply);
  EXPECT_EQ(client->ReadUntil("\r\n.\r\n"), common + implementation);
  EXPECT_EQ(client->ReadLine(), "+OK 2 " + Size(1) + "\r\n");
  EXPECT_EQ(client->ReadLine(), SignOff());
  EXPECT_TRUE(client->Closed());
}

TEST_F(PopSessionTest, LineLengthLimit) {
  auto client = Connect();
  // 97 bytes before the line end are read whole.
  Run(*client, {{"NOOP " + std::string(92, 'x'), "+OK\r\n"}});
  // A 98th byte ends the session with the too-long reply.
  client->Send("NOOP " + std::string(93, 'x') + "\r\n");
  EXPECT_EQ(client->ReadLine(), "-ERR Bad command or Parameter(s) are too long.\r\n");
  EXPECT_TRUE(client->Closed());
}

TEST_F(PopSessionTest, TransactionArithmeticAndArguments) {
  // Login() leaves alice logged in with all three messages unmarked.
  auto client = Login();
  const std::string octets_all =
      std::to_string(kMessages[0].size() + kMessages[1].size() + kMessages[2].size());
  const std::string octets_13 = std::to_string(kMessages[0].size() + kMessages[2].size());
  const std::string too_long = "-ERR Bad command or Parameter(s) are too long.\r\n";
  const std::string bad = "-ERR Too few or bad arguments.\r\n";
  // The replies show these rules. An argument of 19 digits with leading zeros is read as a number,
  // but 20 digits is too long. A second DELE of the same message still succeeds. A marked message
  // leaves STAT and the plain LIST and UIDL listings, yet LIST 2 and UIDL 2 still answer for it. A
  // non-numeric LIST argument gives the full list. An out-of-range number, even -1, does not
  // exist, while 0 or text is a bad argument. UIDL gives the file name without ".eml". RSET
  // unmarks all messages, and TOP n 0 sends only the header and blank line.
  Run(*client, {
      {"STAT", "+OK 3 " + octets_all + "\r\n"},
      {"LIST " + std::string(18, '0') + "2", "+OK 2 " + Size(1) + "\r\n"},
      {"LIST " + std::string(19, '0') + "2", too_long},
      {"DELE 2", "+OK Message 2 has been deleted.\r\n"},
      {"DELE 2", "+OK Message 2 has been deleted.\r\n"},
      {"STAT", "+OK 2 " + octets_13 + "\r\n"},
      {"LIST", "+OK 2 messages (" + octets_13 + " octets)\r\n1 " + Size(0) + "\r\n3 " +
                   Size(2) + "\r\n.\r\n"},
      {"UIDL", "+OK 2 messages (" + octets_13 + " octets)\r\n1 m1\r\n3 m3\r\n.\r\n"},
      {"LIST 2", "+OK 2 " + Size(1) + "\r\n"},
      {"UIDL 2", "+OK 2 m2\r\n"},
      {"LIST x", "+OK 2 messages (" + octets_13 + " octets)\r\n1 " + Size(0) + "\r\n3 " +
                     Size(2) + "\r\n.\r\n"},
      {"DELE 7", "-ERR Message 7 does not exist.\r\n"},
      {"DELE -1", "-ERR Message -1 does not exist.\r\n"},
      {"LIST 4", "-ERR Message 4 does not exist.\r\n"},
      {"RETR 9", "-ERR Message 9 does not exist.\r\n"},
      {"DELE x", bad},
      {"RETR 0", bad},
      {"RETR one", bad},
      {"TOP 1", bad},
      {"TOP 1 -1", bad},
      {"TOP", bad},
      {"RETR 2", "+OK " + Size(1) + " octets\r\n" + kMessages[1] + ".\r\n"},
      {"RSET", "+OK Maildrop has 3 messages (" + octets_all + " octets)\r\n"},
      {"STAT", "+OK 3 " + octets_all + "\r\n"},
      {"TOP 2 0", "+OK " + Size(1) + " octets\r\nSubject: two\r\n\r\n.\r\n"},
      {"top 2 1", "+OK " + Size(1) + " octets\r\nSubject: two\r\n\r\nbody 2a\r\n.\r\n"},
      {"RETR 3", "+OK " + Size(2) + " octets\r\nSubject: three\r\n\r\n..\r\n...\r\n.\r\n"},
      {"NOOP", "+OK\r\n"},
  });
}

TEST_F(PopSessionTest, QuitDeletesMarkedFilesOnly) {
  {
    auto client = Login();
    Run(*client, {{"DELE 1", "+OK Message 1 has been deleted.\r\n"}});
    // Closing without QUIT leaves the session without an update, so the marked m1 must survive.
    client->Close();  // a broken session deletes nothing
  }
  ASSERT_TRUE(WaitFor([this] { return server_->SessionCount() == 0; }));
  EXPECT_TRUE(std::filesystem::exists(alice_ + "/m1.eml"));

  // A file without the .eml ending sits in the mailbox and must still be there after a QUIT that
  // removes marked messages.
  WriteFile(alice_ + "/notes.txt", "kept");
  auto client = Login();
  Run(*client, {{"DELE 1", "+OK Message 1 has been deleted.\r\n"},
                {"DELE 3", "+OK Message 3 has been deleted.\r\n"},
                {"QUIT", SignOff()}});
  EXPECT_TRUE(client->Closed());
  // Waits on m3, the last one marked, then checks the rest.
  EXPECT_TRUE(WaitFor([this] { return !std::filesystem::exists(alice_ + "/m3.eml"); }));
  EXPECT_FALSE(std::filesystem::exists(alice_ + "/m1.eml"));
  EXPECT_TRUE(std::filesystem::exists(alice_ + "/m2.eml"));
  EXPECT_TRUE(std::filesystem::exists(alice_ + "/notes.txt"));
}

TEST_F(PopSessionTest, QuitThatCannotRemoveAMessageSaysSoAndLogsWhy) {
  auto client = Login();
  Run(*client, {{"DELE 1", "+OK Message 1 has been deleted.\r\n"},
                {"DELE 2", "+OK Message 2 has been deleted.\r\n"}});
  // A folder where message 2 was: its name cannot be unlinked.
  std::filesystem::remove(alice_ + "/m2.eml");
  // A directory with the message's file name makes the unlink at QUIT fail with "Is a directory",
  // the text that appears in the log line below.
  std::filesystem::create_directory(alice_ + "/m2.eml");
  Run(*client, {{"QUIT", "-ERR Some deleted messages not removed.\r\n"}});
  EXPECT_TRUE(client->Closed());
  // The other marked message went before the reply.
  EXPECT_FALSE(std::filesystem::exists(alice_ + "/m1.eml"));
  EXPECT_TRUE(std::filesystem::exists(alice_ + "/m3.eml"));
  // The log line carries the ERR kind, the user, the client address and the system error text for
  // the path.
  EXPECT_NE(ReadFile(log_path_).find(",ERR,alice,127.0.0.1,Cannot remove " + alice_ +
                                     "/m2.eml: Is a directory.\r\n"),
            std::string::npos);
}

TEST_F(PopSessionTest, RetrOrTopThatCannotReadTheFileEndsWithoutTerminator) {
  // A message larger than the socket buffers, so the transfer is still
  // reading when the file is cut short under it; the newest, so message 4.
  const std::string big = alice_ + "/big.eml";
  // About 32 MiB of body, far more than the socket buffers hold, so the server is still sending
  // when the file is truncated.
  const std::string text = "Subject: big\r\n\r\n" + std::string(32 * 1024 * 1024, 'b') + "\r\n";
  WriteFile(big, text);
  for (const char* command : {"RETR 4", "TOP 4 5"}) {
    SCOPED_TRACE(command);
    auto client = Login();
    // A small receive buffer keeps the server blocked mid-transfer while the test reads the first
    // 64 KiB.
    const int small = 64 * 1024;
    ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    client->Send(std::string(command) + "\r\n");
    EXPECT_EQ(client->ReadLine().rfind("+OK ", 0), 0u);
    std::string body(64 * 1024, '\0');
    // MSG_WAITALL waits for the whole 64 KiB, so the transfer has surely started before the
    // truncation.
    ASSERT_GT(::recv(client->fd(), body.data(), body.size(), MSG_WAITALL), 0);
    // Cut to 1024 bytes, well below what the server has already sent, so its next read comes up
    // short.
    std::filesystem::resize_file(big, 1024);
    std::string rest;
    ssize_t got;
    while ((got = ::recv(client->fd(), body.data(), body.size(), 0)) > 0) {
      rest.append(body.data(), static_cast<std::size_t>(got));
      // Only the last 16 bytes are kept, which is enough to see whether the stream ended with the
      // terminator.
      rest = rest.substr(rest.size() - std::min<std::size_t>(rest.size(), 16));
    }
    EXPECT_EQ(got, 0);  // closed by the server, not a time-out
    EXPECT_FALSE(rest.ends_with("\r\n.\r\n"));
    EXPECT_TRUE(WaitFor([this] { return server_->SessionCount() == 0; }));
    EXPECT_NE(ReadFile(log_path_).find(",ERR,alice,127.0.0.1,Cannot read " + alice_ +
                                       "/big.eml to its end.\r\n"),
              std::string::npos);
    // Restores the full file so the TOP case runs against the same 32 MiB message.
    WriteFile(big, text);
  }
}

TEST_F(PopSessionTest, MissingOrUnreadableUserListRefusesTheLoginAndNamesTheFile) {
  const std::string path = folder_ / "userlist.txt";
  struct Case {
    // Prepares the user-list path for one case; the missing-file case does nothing, so the path
    // stays absent after the remove above.
    void (*make)(const std::string& path);
    std::string reason;
  } cases[] = {
      {[](const std::string&) {}, "No such file or directory"},
      {[](const std::string& at) { std::filesystem::create_directory(at); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Removes the file, or the empty directory left by the previous case.
    std::filesystem::remove(path);
    c.make(path);
    auto client = Connect();
    // A user list that cannot be read gives the same reply as a wrong password.
    Run(*client,
        {{"USER alice", "+OK Password required for alice\r\n"},
         {"PASS secret", "-ERR [AUTH] Password supplied for \"alice\" is incorrect.\r\n"}});
    // Logged with "-" for the user and "(pop)" for the address, ending in the system error text
    // for the path.
    const std::string line = ",ERR,-,(pop),Cannot read " + path + ": " + c.reason + ".\r\n";
    const std::string log = ReadFile(log_path_);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // find and rfind agreeing means the line was written exactly once for the one login.
    EXPECT_EQ(log.find(line), log.rfind(line));
  }
}

TEST_F(PopSessionTest, QuitBeforeLoginSignsOff) {
  auto client = Connect();
  Run(*client, {{"quit", SignOff()}});
  EXPECT_TRUE(client->Closed());
  // The disconnect line names the user as "(not logged in)" because QUIT came before any login.
  EXPECT_TRUE(WaitFor([this] {
    return ReadFile(log_path_).find("(not logged in),127.0.0.1,disconnected.") !=
           std::string::npos;
  }));
}

TEST_F(PopSessionTest, SecondLoginOfTheSameUserWaitsForTheFirstToEnd) {
  auto first = Login();
  auto second = Connect();
  Run(*second, {{"USER alice", "+OK Password required for alice\r\n"},
                {"PASS secret", "-ERR [IN-USE] Lock busy! Is another session active?\r\n"},
                {"PASS secret", "-ERR Unknown command: \"PASS\"\r\n"}});
  Run(*first, {{"QUIT", SignOff()}});
  EXPECT_TRUE(first->Closed());
  // A count of 1 means only the second session is left and the first has let go of the mailbox.
  ASSERT_TRUE(WaitFor([this] { return server_->SessionCount() == 1; }));
  Run(*second, {{"USER alice", "+OK Password required for alice\r\n"},
                {"PASS secret", kLoginReply}});
}

TEST_F(PopSessionTest, MessageRemovedAfterLoginCannotBeOpened) {
  auto client = Login();
  std::filesystem::remove(alice_ + "/m1.eml");
  // LIST still gives the size known at login; only RETR finds the file gone, and that error also
  // closes the session.
  Run(*client, {{"LIST 1", "+OK 1 " + Size(0) + "\r\n"},
                {"RETR 1", "-ERR Message 1 connot open.\r\n"}});
  EXPECT_TRUE(client->Closed());
}

TEST_F(PopSessionTest, LogShowsLinesWithUserAndAddressAndMasksThePassword) {
  auto client = Login();
  Run(*client, {{"QUIT", SignOff()}});
  EXPECT_TRUE(client->Closed());
  ASSERT_TRUE(WaitFor([this] {
    return ReadFile(log_path_).find("alice,127.0.0.1,disconnected.") != std::string::npos;
  }));
  const std::string log = ReadFile(log_path_);
  // Neither the PASS line nor anything else may put the password in the log.
  EXPECT_EQ(log.find("secret"), std::string::npos);
  // [r] marks lines received and [s] lines sent. The user field is "(not logged in)" until the
  // login reply, which is logged under alice.
  for (const char* line : {",POP,(not logged in),127.0.0.1,[r]USER alice\r\n",
                           ",POP,(not logged in),127.0.0.1,[s]+OK Password required for alice",
                           ",POP,alice,127.0.0.1,[s]+OK alice has 3 messages",
                           ",POP,alice,127.0.0.1,[r]QUIT\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(PopSessionTest, LogMasksAuthCredentials) {
  {
    auto client = Connect();
    Run(*client, {{"AUTH PLAIN AGFsaWNlAHdyb25n", "-ERR [AUTH] Password supplied for \"alice\" is incorrect.\r\n"},
                  {"AUTH PLAIN", "+ \r\n"},
                  {"AGCosOOtRXHhM2JgsP==", kLoginReply},
                  {"QUIT", SignOff()}});
    EXPECT_TRUE(client->Closed());
  }
  ASSERT_TRUE(WaitFor([this] {
    return ReadFile(log_path_).find("alice,127.0.0.1,disconnected.") != std::string::npos;
  }));
  const std::string log = ReadFile(log_path_);
  // None of these credential fragments may appear anywhere in the log.
  for (const char* secret : {"AGFsaWNl", "secret", "wrong", "d3Jvbmc"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // Base64 credentials become eight asterisks, both after "AUTH PLAIN" and on a continuation line.
  // The bare "AUTH PLAIN" and the "+ " prompt are logged as they are.
  for (const char* line : {",POP,(not logged in),127.0.0.1,[r]AUTH PLAIN ********\r\n",
                           ",POP,(not logged in),127.0.0.1,[r]AUTH PLAIN\r\n",
                           ",POP,(not logged in),127.0.0.1,[s]+ \r\n",
                           ",POP,(not logged in),127.0.0.1,[r]********\r\n",
                           ",POP,alice,127.0.0.1,[s]+OK alice has 3 messages"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(PopSessionTest, StopEndsAnIdleLoggedInSession) {
  auto client = Login();
  Run(*client, {{"NOOP", "+OK\r\n"}});
  // The session is idle after NOOP, so only the stop request can end it.
  server_->RequestStop();
  EXPECT_TRUE(client->Closed());
  EXPECT_TRUE(WaitFor([this] {
    return ReadFile(log_path_).find("POP3 Service was finished.") != std::string::npos;
  }));
  const std::string log = ReadFile(log_path_);
  // The session's disconnect must be logged before the service reports that it has finished.
  EXPECT_LT(log.find("alice,127.0.0.1,disconnected."), log.find("POP3 Service was finished."));
}

TEST_F(PopSessionTest, ConcurrentSessionsOfManyUsers) {
  constexpr int kUsers = 12;
  constexpr int kRounds = 15;
  std::string users;
  for (int u = 0; u < kUsers; ++u) {
    // Replaces the user list, so each of the 12 users has password "p" and a one-message mailbox.
    users += "u" + std::to_string(u) + ":" + ScramblePassword("p") + "\r\n";
    const std::string box = folder_ / ("mailbox/u" + std::to_string(u));
    std::filesystem::create_directories(box);
    // 12 + 2 + 6 = 20 bytes, the size the STAT check below expects.
    WriteFile(box + "/a.eml", "Subject: a\r\n\r\nbody\r\n");
  }
  WriteFile(folder_ / "userlist.txt", users);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int u = 0; u < kUsers; ++u) {
    // Each thread runs 15 full sessions for its own user. Any failed step skips that round, so
    // only the final count shows failures, and it must equal 12 * 15 = 180.
    clients.emplace_back([this, u, &good] {
      for (int round = 0; round < kRounds; ++round) {
        // Each user from its own address: one address gets only
        // MaxSessionsPerAddress places.
        const std::string source = "127.0.0." + std::to_string(10 + u);
        RawClient client(server_->Port(), source.c_str());
        if (client.ReadLine().empty()) continue;
        client.Command("USER u" + std::to_string(u));
        // Checks only that the reply starts with "+OK u", since the rest depends on the user.
        if (client.Command("PASS p").rfind("+OK u", 0) != 0) continue;
        if (client.Command("STAT") != "+OK 1 20\r\n") continue;
        client.Send("RETR 1\r\n");
        if (client.ReadUntil("\r\n.\r\n").find("body") == std::string::npos) continue;
        // A round counts only if the sign-off arrives and the server then closes the connection.
        if (client.Command("QUIT") == SignOff() && client.Closed()) ++good;
      }
    });
  }
  for (std::thread& thread : clients) thread.join();
  EXPECT_EQ(good.load(), kUsers * kRounds);
}

}  // namespace
}  // namespace tarnel
