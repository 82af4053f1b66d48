#include "session_pool.h"

#include <system_error>
#include <thread>
#include <utility>

#include "tarnel_limits.h"  // kSessionThreadIdle

namespace tarnel {

SessionPool::SessionPool(Body body, std::atomic<std::uint32_t>& threads)
    : body_(std::move(body)), threads_(threads) {}

bool SessionPool::Run(Socket& connection, bool implicit_tls, std::uint32_t sessions) {
  std::unique_lock lock(lock_);
  jobs_.push_back({std::move(connection), implicit_tls});
  // Threads not serving a session are idle, or ending their session and
  // about to look at the queue: one of them takes the job. It is woken
  // after the lock is let go, so it does not wake only to wait for it.
  if (started_ >= sessions) {
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  ++threads_;
  try {
    std::thread(&SessionPool::Work, this).detach();
  } catch (const std::system_error&) {
    --threads_;
    connection = std::move(jobs_.back().connection);
    jobs_.pop_back();
    return false;
  }
  ++started_;
  return true;
}

void SessionPool::Stop() {
  std::lock_guard lock(lock_);
  stopping_ = true;
  wake_.notify_all();
}

void SessionPool::Work() {
  std::unique_lock lock(lock_);
  for (;;) {
    if (jobs_.empty()) {
      wake_.wait_for(lock, kSessionThreadIdle, [this] { return !jobs_.empty() || stopping_; });
      if (jobs_.empty()) break;  // idle too long, or the stop
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    body_(job.connection, job.implicit_tls);
    lock.lock();
  }
  --started_;
  lock.unlock();
  threads_.fetch_sub(1, std::memory_order_release);  // last use of the pool
}

}  // namespace tarnel
