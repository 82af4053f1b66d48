// The users with an open maildrop. A user's mailbox is open in one session
// at a time: a second login while the first session lasts would let two
// sessions delete from the same folder.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel_limits.h"

namespace tarnel {

class ActiveUsers;

enum class LockResult {
  Taken,        // the user's place is now held
  AlreadyHeld,  // another session holds it (names compare case-sensitively)
  TableFull,    // every place is taken
};

// A user's place in the table; the destructor (or Release) gives it back.
class UserLock {
 public:
  UserLock() = default;
  UserLock(UserLock&& other) noexcept;
  UserLock& operator=(UserLock&& other) noexcept;
  UserLock(const UserLock&) = delete;
  UserLock& operator=(const UserLock&) = delete;
  ~UserLock() { Release(); }

  LockResult Result() const { return result_; }
  bool Held() const { return table_ != nullptr; }
  void Release();

 private:
  friend class ActiveUsers;
  UserLock(ActiveUsers* table, std::string user, LockResult result)
      : table_(table), user_(std::move(user)), result_(result) {}

  ActiveUsers* table_ = nullptr;  // set while the place is held
  std::string user_;
  LockResult result_ = LockResult::TableFull;
};

class ActiveUsers {
 public:
  explicit ActiveUsers(std::size_t capacity = kSessionLimit) : capacity_(capacity) {
    names_.reserve(capacity_);
  }
  ActiveUsers(const ActiveUsers&) = delete;
  ActiveUsers& operator=(const ActiveUsers&) = delete;

  // Takes `user`'s place; Result() of the lock tells whether it was taken.
  UserLock TryLock(std::string_view user);

  // Holds off every TryLock while the Drop watcher sorts a message, so a
  // login never lists a message whose copies are being written.
  std::unique_lock<std::mutex> HoldLogins() { return std::unique_lock(lock_); }

 private:
  friend class UserLock;
  void Unlock(const std::string& user);

  const std::size_t capacity_;
  std::mutex lock_;  // guards names_
  std::vector<std::string> names_;
};

}  // namespace tarnel
