#include "pop_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "drop_watcher.h"
#include "pop_session.h"

namespace tarnel {
namespace {

constexpr std::string_view kBusyReply = "-ERR [SYS/TEMP] Busy\r\n";

std::string HostName() {
  std::array<char, kNameSize> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

}  // namespace

MemoryBlock::MemoryBlock(MemoryBlock&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MemoryBlock& MemoryBlock::operator=(MemoryBlock&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MemoryBlock::reset() {
  if (owner_ != nullptr) owner_->Release(data_, size_);
  owner_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

PopServer::PopServer(ServiceConfig config)
    : config_(std::move(config)),
      port_(config_.port),
      computer_name_(HostName()),
      session_pool_([this](Socket& connection, bool implicit_tls) { Serve(connection, implicit_tls); },
                    session_threads_),
      session_body_(RunSession) {}

PopServer::~PopServer() {
  if (accept_thread_.joinable() || watcher_thread_.joinable()) RequestStop();
  if (stop_thread_.joinable()) stop_thread_.join();
}

void PopServer::SetStatusCallback(std::int32_t user_value, StatusCallback callback) {
  callback_user_value_.store(user_value);
  status_callback_.store(callback);
}

void PopServer::Notify(StatusCode code, std::int64_t value, std::int32_t flag) {
  if (StatusCallback callback = status_callback_.load()) {
    callback(callback_user_value_.load(), code, static_cast<std::int32_t>(value), flag);
  }
}

bool PopServer::Start() {
  stop_flag_ = false;
  log_.OpenLog(config_.logfile);
  for (const std::string& missing : MissingFolders(config_)) {
    log_.WriteLog(LogCategory::Warning, kServiceUser, kServiceAddress, missing + ".");
  }

  stop_event_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_event_) {
    log_.LogError("Cannot CreateEvent.");
    return false;
  }
  run_gate_.Open();
  if (!config_.tls_certificate.empty()) {
    std::string error;
    if (!tls_.Load(config_.tls_certificate, config_.tls_key, error)) {
      return Fail("Cannot load the TLS certificate: " + error,
                  "cannot load the TLS certificate: " + error);
    }
  }
  if (!OpenListeners(port_, false, port_)) return false;
  if (tls_.IsLoaded() && config_.pop3s_port != 0 &&
      !OpenListeners(config_.pop3s_port, true, pop3s_port_)) {
    return false;
  }
  accept_thread_ = std::thread(&PopServer::AcceptLoop, this);
  watcher_thread_ = std::thread(MailFilter, std::ref(*this));
  return true;
}

bool PopServer::Fail(std::string_view log_text, std::string failure) {
  log_.LogError(log_text);
  start_failure_ = std::move(failure);
  return false;
}

bool PopServer::OpenListeners(std::uint16_t port, bool implicit_tls, std::uint16_t& bound) {
  const std::vector<std::string> everywhere{std::string()};
  for (const std::string& address : config_.listen.empty() ? everywhere : config_.listen) {
    Listener listener{Socket(), implicit_tls};
    if (!listener.socket.Listen(port, address)) {
      const std::string reason = std::strerror(errno);
      return Fail("Cannot Listen. Have other services already started?",
                  "cannot listen on " + (address.empty() ? "" : address + " ") + "port " +
                      std::to_string(port) + ": " + reason + " (is another server using it?)");
    }
    // A port the kernel chose for the first address serves the others too.
    port = listener.socket.LocalPort();
    listeners_.push_back(std::move(listener));
  }
  bound = port;
  return true;
}

void PopServer::Reload() {
  if (stop_requested_.load()) return;
  if (!log_.ReopenLog(config_.logfile)) log_.LogError("Cannot reopen the log file.");
  if (config_.tls_certificate.empty()) return;
  std::string error;
  if (tls_.Load(config_.tls_certificate, config_.tls_key, error)) {
    log_.WriteLog(LogCategory::Info, kServiceUser, kServiceAddress, "TLS certificate reloaded.");
  } else {
    log_.LogError("Cannot reload the TLS certificate: " + error +
                  "; the previous one stays in use.");
  }
}

bool PopServer::LoginAllowed(const Socket& connection) const {
  switch (config_.plaintext_login) {
    case PlaintextLogin::Allow: return true;
    case PlaintextLogin::Loopback: return connection.IsEncrypted() || connection.PeerIsLoopback();
    case PlaintextLogin::Never: return connection.IsEncrypted();
  }
  return false;
}

bool PopServer::WaitWhileRunning(std::chrono::milliseconds duration) const {
  if (!stop_event_) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  // The stop's eventfd stays readable from the stop on, so one poll with
  // the whole duration as its time-out wakes at once when the stop begins.
  const Deadline deadline = std::chrono::steady_clock::now() + duration;
  return !WaitReady(stop_event_.get(), POLLIN, deadline);
}

bool PopServer::SecureConnection(Socket& connection) {
  std::string reason;
  const Deadline deadline = std::chrono::steady_clock::now() + kTlsHandshakeTimeout;
  if (connection.StartTls(tls_, deadline, reason) == HandshakeResult::Done) return true;
  // A handshake cut short by the stop is no client's fault.
  if (!Stopping()) {
    log_.WriteLog(LogCategory::Warning, kNotLoggedIn, connection.PeerAddress(),
                  "TLS handshake failed: " + reason);
  }
  return false;
}

void PopServer::Pause() {
  run_gate_.Close();
  log_.WriteLog(LogCategory::Info, kServiceUser, kServiceAddress, "POP3 Service Paused.");
}

void PopServer::Continue() { run_gate_.Open(); }

void PopServer::RequestStop() {
  // A stop already under way is not started or logged again.
  if (stop_requested_.exchange(true)) return;
  run_gate_.Open();
  log_.WriteLog(LogCategory::Info, kServiceUser, kServiceAddress, "POP3 Service running.");
  stop_thread_ = std::thread(&PopServer::StopThread, this);
}

MemoryBlock PopServer::AllocMemory(std::size_t size) {
  void* data = std::calloc(1, size);
  const auto amount = static_cast<std::int64_t>(size);
  const std::int64_t counter =
      data != nullptr ? allocated_.fetch_add(amount) + amount : allocated_.load();
  Notify(STATUS_MEMORY, counter, 1);
  return data != nullptr ? MemoryBlock(this, data, size) : MemoryBlock();
}

void PopServer::Release(void* data, std::size_t size) {
  const auto amount = static_cast<std::int64_t>(size);
  const std::int64_t counter = allocated_.fetch_sub(amount) - amount;
  Notify(STATUS_MEMORY, counter, 0);
  std::free(data);
}

bool PopServer::SendReply(Socket& connection, std::string_view text, std::string_view user) {
  log_.WriteLog(LogCategory::Sent, user.empty() ? kNotLoggedIn : user, connection.PeerAddress(),
                text);
  if (connection.SendText(text)) return true;
  log_.WriteLog(LogCategory::Error, user, connection.PeerAddress(), "send data error.");
  return false;
}

void PopServer::RegisterConnection(Socket& connection) {
  std::lock_guard lock(connections_lock_);
  connections_.push_back(connection.Handle());
  if (connections_closed_) connection.Shutdown();  // came in after the stop began
}

void PopServer::CloseConnection(Socket& connection) {
  if (!connection.IsOpen()) return;
  {
    std::lock_guard lock(connections_lock_);
    std::erase(connections_, connection.Handle());
  }
  connection.Close();
}

Listener* PopServer::NextReadyListener() {
  std::vector<pollfd> waits;
  for (const Listener& listener : listeners_) waits.push_back({listener.socket.Handle(), POLLIN, 0});
  waits.push_back({stop_event_.get(), POLLIN, 0});
  while (::poll(waits.data(), waits.size(), -1) < 0) {
    if (errno != EINTR) return nullptr;
  }
  // Every listener with a waiting connection gets its turn before the first
  // is served again.
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    const std::size_t index = (next_listener_ + i) % listeners_.size();
    if (waits[index].revents != 0) {
      next_listener_ = index + 1;
      return &listeners_[index];
    }
  }
  return nullptr;  // the stop has begun
}

void PopServer::AcceptLoop() {
  accept_running_ = true;
  log_.WriteLog(LogCategory::Info, kServiceUser, kServiceAddress, "POP3 Service Start.");
  while (!Stopping()) {
    // Linux keeps a connection reset while queued in the queue, so an
    // Accept after the poll has its connection and does not block.
    Listener* listener = NextReadyListener();
    Socket connection;
    // No listener ready or a failed accept: the stop has shut the listeners.
    if (listener == nullptr || !listener->socket.Accept(connection)) break;
    RegisterConnection(connection);
    run_gate_.WaitOpen();
    log_.WriteLog(LogCategory::Info, kNotLoggedIn, connection.PeerAddress(), "connected.");
    if (session_count_.load() + 1 > kSessionLimit) {
      Refuse(connection, listener->implicit_tls);
    } else if (!TakeAddressPlace(connection)) {
      log_.WriteLog(LogCategory::Warning, kNotLoggedIn, connection.PeerAddress(),
                    "Too many sessions from this address.");
      Refuse(connection, listener->implicit_tls);
    } else {
      HandOver(connection, listener->implicit_tls);
    }
  }
  log_.WriteLog(LogCategory::Info, kServiceUser, kServiceAddress, "POP3 Service finishing...");
  accept_running_ = false;
}

void PopServer::Refuse(Socket& connection, bool implicit_tls) {
  // A client that expects a TLS handshake could not read a reply in clear.
  if (!implicit_tls) {
    log_.WriteLog(LogCategory::Sent, kNotLoggedIn, connection.PeerAddress(), kBusyReply);
    connection.SendText(kBusyReply);
  }
  log_.WriteLog(LogCategory::Info, kNotLoggedIn, connection.PeerAddress(), "disconnected.");
  CloseConnection(connection);
}

bool PopServer::TakeAddressPlace(const Socket& connection) {
  std::lock_guard lock(address_lock_);
  const auto entry =
      sessions_per_address_.try_emplace(std::string(connection.PeerAddress()), 0).first;
  if (entry->second >= config_.max_sessions_per_address) return false;
  ++entry->second;
  return true;
}

void PopServer::ReleaseAddressPlace(const Socket& connection) {
  std::lock_guard lock(address_lock_);
  const auto entry = sessions_per_address_.find(connection.PeerAddress());
  if (entry == sessions_per_address_.end()) return;
  if (--entry->second == 0) sessions_per_address_.erase(entry);
}

void PopServer::HandOver(Socket& connection, bool implicit_tls) {
  // Counted before the hand-over, so the next accept already sees it.
  const std::uint32_t sessions = ++session_count_;
  Notify(STATUS_SESSIONS, sessions, 0);
  if (session_pool_.Run(connection, implicit_tls, sessions)) return;
  // No thread for it: count the session out again.
  Notify(STATUS_SESSIONS, --session_count_, 0);
  ReleaseAddressPlace(connection);
  log_.WriteLog(LogCategory::Error, kNotLoggedIn, connection.PeerAddress(),
                "Cannot start session.");
  CloseConnection(connection);
}

void PopServer::Serve(Socket& connection, bool implicit_tls) {
  if (!implicit_tls || BeginTls(connection)) session_body_(*this, connection);
  EndSession(connection);
}

bool PopServer::BeginTls(Socket& connection) {
  if (SecureConnection(connection)) return true;
  log_.WriteLog(LogCategory::Info, kNotLoggedIn, connection.PeerAddress(), "disconnected.");
  return false;
}

void PopServer::EndSession(Socket& connection) {
  // The places are given back before the client sees the close: a client
  // that connects again at once must not find its old session still
  // counted against the limits.
  ReleaseAddressPlace(connection);
  Notify(STATUS_SESSIONS, --session_count_, 0);
  CloseConnection(connection);
}

void PopServer::StopThread() {
  for (Listener& listener : listeners_) listener.socket.Shutdown();
  {
    std::lock_guard lock(connections_lock_);
    connections_closed_ = true;
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_flag_.store(true, std::memory_order_release);
  session_pool_.Stop();
  if (stop_event_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_event_.get(), &one, sizeof one);
  }
  while (session_count_.load() != 0 || accept_running_.load() || watcher_running_.load() ||
         session_threads_.load(std::memory_order_acquire) != 0) {
    std::this_thread::sleep_for(kStopPollStep);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  if (watcher_thread_.joinable()) watcher_thread_.join();
  for (Listener& listener : listeners_) listener.socket.Close();
  log_.WriteLog(LogCategory::Info, kServiceUser, kServiceAddress, "POP3 Service was finished.");
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  log_.CloseLog();
  Notify(STATUS_STOPPED, 0, 0);
  stop_event_.reset();
}

}  // namespace tarnel
