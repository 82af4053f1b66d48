// The threads that run POP3 sessions. A new connection goes to an idle
// thread, or to a new one, without the accept loop waiting for the thread to
// start; there are never more threads than sessions at their highest (so at
// most kSessionLimit), and a thread that stays idle for kSessionThreadIdle
// ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "socket.h"

namespace tarnel {

class SessionPool {
 public:
  // Serves one connection and closes it.
  using Body = std::function<void(Socket& connection, bool implicit_tls)>;

  // `threads` counts the pool's threads while they live, so the stop can
  // wait for the last one to be done with what it uses.
  SessionPool(Body body, std::atomic<std::uint32_t>& threads);
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // Hands the connection over; `sessions` is the number of sessions begun
  // and not yet ended, this one included (at most kSessionLimit). A new
  // thread starts only when there are fewer threads than that: otherwise
  // one is idle or ending its session, and takes the connection. False when
  // a thread was needed and none could be started; the connection is then
  // still the caller's.
  bool Run(Socket& connection, bool implicit_tls, std::uint32_t sessions);
  // Ends the idle threads now and every other one after its session.
  void Stop();

 private:
  struct Job {
    Socket connection;
    bool implicit_tls;
  };

  void Work();

  Body body_;
  std::atomic<std::uint32_t>& threads_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::uint32_t started_ = 0;  // threads of the pool, under lock_
  bool stopping_ = false;
};

}  // namespace tarnel
