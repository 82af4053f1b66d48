// PopServer: the one central object of the service. It owns the
// configuration, the listener, the run gate, the stop, the session count, the active-user
// table, the mailbox index, the log, the allocation counter and the host's
// status callback; it runs the accept loop, the Drop watcher and the stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "active_users.h"
#include "gate.h"
#include "logger.h"
#include "mailbox_index.h"
#include "service_config.h"
#include "session_pool.h"
#include "socket.h"
#include "tarnel_limits.h"
#include "tls_context.h"
#include "unique_fd.h"

namespace tarnel {

class PopServer;

// Codes of the status notifications to the host.
enum StatusCode : std::int32_t {
  STATUS_MEMORY = 10,    // value: allocation counter; flag 1 after an allocation, 0 after a release
  STATUS_SESSIONS = 11,  // value: session count after the change
  STATUS_STOPPED = 99,   // the stop has ended; the last notification
};

// Host notification: user value, code, value, flag. Runs on the thread that
// caused it; its result is not used.
using StatusCallback = std::int32_t (*)(std::int32_t user_value, std::int32_t code,
                                        std::int32_t value, std::int32_t flag);

// A zero-filled block counted in the server's allocation counter. Owning:
// the destructor (or reset) gives it back and counts it out.
class MemoryBlock {
 public:
  MemoryBlock() = default;
  MemoryBlock(MemoryBlock&& other) noexcept;
  MemoryBlock& operator=(MemoryBlock&& other) noexcept;
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;
  ~MemoryBlock() { reset(); }

  void reset();
  std::byte* data() const { return static_cast<std::byte*>(data_); }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  template <class T>
  T* As() const {
    return static_cast<T*>(data_);
  }

 private:
  friend class PopServer;
  MemoryBlock(PopServer* owner, void* data, std::size_t size)
      : owner_(owner), data_(data), size_(size) {}

  PopServer* owner_ = nullptr;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A listening socket; the connections of an implicit-TLS one begin with
// the TLS handshake, before the greeting.
struct Listener {
  Socket socket;
  bool implicit_tls = false;
};

class PopServer {
 public:
  // The body a session thread runs with its connection: RunSession for the
  // service. It must log "disconnected."; the server then counts the
  // session out and closes the connection.
  using SessionBody = void (*)(PopServer& server, Socket& connection);

  explicit PopServer(ServiceConfig config);
  ~PopServer();  // stops a running server and waits for the stop to end
  PopServer(const PopServer&) = delete;
  PopServer& operator=(const PopServer&) = delete;

  // Before Start.
  void SetStatusCallback(std::int32_t user_value, StatusCallback callback);
  void SetSessionBody(SessionBody body) { session_body_ = body; }

  // Opens the log (with a WAR line for each configured folder that does not
  // exist), loads the TLS certificate when one is set, listens on the
  // configured port (and the implicit-TLS port with a certificate) and
  // starts the accept loop and the Drop watcher. False, with an ERR line and
  // the reason in StartFailure(), on failure.
  bool Start();
  const std::string& StartFailure() const { return start_failure_; }
  // Reopens the log (after a rotation moved it) and reloads the TLS
  // certificate and key. A pair that does not load leaves the old one in
  // use and logs an ERR line. Call from one thread, not during the stop.
  void Reload();
  void Pause();
  void Continue();
  // Starts the orderly stop; STATUS_STOPPED tells when it is over. Safe
  // before Start and after a failed Start; a second call changes nothing.
  void RequestStop();

  // Zero-filled block counted in the allocation counter; empty on failure.
  MemoryBlock AllocMemory(std::size_t size);

  // Logs `text` as a sent line and sends it; on a failed send logs
  // "send data error." and returns false.
  bool SendReply(Socket& connection, std::string_view text, std::string_view user);

  // Shared state for the sessions, the maildrop and the watcher.
  const ServiceConfig& Config() const { return config_; }
  // The port listened on: the configured one, or the kernel's choice for 0.
  std::uint16_t Port() const { return port_; }
  // The implicit-TLS port listened on; 0 when there is none.
  std::uint16_t Pop3sPort() const { return pop3s_port_; }
  // The server's TLS pair; IsLoaded() is false when TLS is not configured.
  const TlsContext& Tls() const { return tls_; }
  // Whether USER/PASS and AUTH may log in on `connection`.
  bool LoginAllowed(const Socket& connection) const;
  // Waits `duration`, or less when the stop begins; false then. Without a
  // started server it waits the whole time.
  bool WaitWhileRunning(std::chrono::milliseconds duration) const;
  // Runs the server's TLS handshake on `connection` within the handshake
  // time-out. On failure logs one WAR line with the peer and the reason and
  // returns false; the connection is then unusable.
  bool SecureConnection(Socket& connection);
  const std::string& ComputerName() const { return computer_name_; }
  const std::string& MailBox() const { return config_.mailbox; }
  const std::string& Drop() const { return config_.drop; }
  const std::string& Backup() const { return config_.backup; }
  std::string FilterPath() const { return config_.FilterPath(); }
  Logger& Log() { return log_; }
  Gate& RunGate() { return run_gate_; }
  ActiveUsers& Users() { return active_users_; }
  // What earlier logins learned of the mailbox folders.
  MailboxIndex& Index() { return mailbox_index_; }
  // The stop flag: every loop of the service ends once it is set.
  bool Stopping() const { return stop_flag_.load(std::memory_order_acquire); }
  // Readable as soon as the stop has begun, so the watcher's poll wakes at once.
  int StopDescriptor() const { return stop_event_.get(); }
  // Written by the Drop watcher only: true while MailFilter runs.
  void SetWatcherRunning(bool running) { watcher_running_.store(running); }
  std::int64_t AllocatedBytes() const { return allocated_.load(); }
  std::uint32_t SessionCount() const { return session_count_.load(); }

 private:
  friend class MemoryBlock;

  void Notify(StatusCode code, std::int64_t value, std::int32_t flag);
  void Release(void* data, std::size_t size);
  void RegisterConnection(Socket& connection);
  // Unregisters the connection from the stop's registry, then closes it.
  void CloseConnection(Socket& connection);
  bool Fail(std::string_view log_text, std::string failure);
  // Listens on `port` at every Listen address (or at every address) and
  // puts the port bound in `bound`; false, after Fail, when one cannot be.
  bool OpenListeners(std::uint16_t port, bool implicit_tls, std::uint16_t& bound);
  Listener* NextReadyListener();
  void AcceptLoop();
  // Counts a session in for the connection's address; false when the
  // address has MaxSessionsPerAddress already.
  bool TakeAddressPlace(const Socket& connection);
  void ReleaseAddressPlace(const Socket& connection);
  void HandOver(Socket& connection, bool implicit_tls);
  void Refuse(Socket& connection, bool implicit_tls);
  void Serve(Socket& connection, bool implicit_tls);
  bool BeginTls(Socket& connection);
  void EndSession(Socket& connection);
  void StopThread();

  const ServiceConfig config_;
  std::uint16_t port_;
  std::uint16_t pop3s_port_ = 0;
  std::string computer_name_;
  // Plain POP3 first (one per Listen address), then implicit TLS when configured.
  std::vector<Listener> listeners_;
  std::size_t next_listener_ = 0;  // accept loop only: where its next scan begins
  TlsContext tls_;
  std::string start_failure_;
  Logger log_;
  Gate run_gate_;
  ActiveUsers active_users_;
  MailboxIndex mailbox_index_;
  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> accept_running_{false};
  std::atomic<bool> watcher_running_{false};
  std::atomic<std::int64_t> allocated_{0};
  std::atomic<std::uint32_t> session_count_{0};
  // Open sessions per client address (IPv4-mapped peers under their IPv4
  // text); an address leaves the map with its last session.
  std::mutex address_lock_;
  std::map<std::string, std::uint32_t, std::less<>> sessions_per_address_;
  // Session threads not yet past their last use of this object.
  std::atomic<std::uint32_t> session_threads_{0};
  SessionPool session_pool_;
  std::atomic<StatusCallback> status_callback_{nullptr};
  std::atomic<std::int32_t> callback_user_value_{0};
  SessionBody session_body_;

  UniqueFd stop_event_;  // eventfd, made by Start
  std::thread accept_thread_;
  std::thread watcher_thread_;
  std::thread stop_thread_;
  std::atomic<bool> stop_requested_{false};
  // Open connections, shut down by the stop so that every read fails.
  std::mutex connections_lock_;
  std::vector<int> connections_;
  bool connections_closed_ = false;
};

}  // namespace tarnel
