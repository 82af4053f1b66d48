// A gate that threads wait at until it is open: the run gate (open while
// the service runs, closed while paused).
#pragma once

#include <condition_variable>
#include <mutex>

namespace tarnel {

class Gate {
 public:
  explicit Gate(bool open = false) : open_(open) {}

  // Notifies under the lock: a one-shot waiter may destroy the gate as soon
  // as it sees it open.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // Returns as soon as the gate is open; no time limit.
  void WaitOpen() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_;
};

}  // namespace tarnel
