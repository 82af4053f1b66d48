#include "active_users.h"

#include <algorithm>
#include <utility>

namespace tarnel {

UserLock::UserLock(UserLock&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      user_(std::move(other.user_)),
      result_(other.result_) {}

UserLock& UserLock::operator=(UserLock&& other) noexcept {
  if (this != &other) {
    Release();
    table_ = std::exchange(other.table_, nullptr);
    user_ = std::move(other.user_);
    result_ = other.result_;
  }
  return *this;
}

void UserLock::Release() {
  if (table_ != nullptr) std::exchange(table_, nullptr)->Unlock(user_);
}

UserLock ActiveUsers::TryLock(std::string_view user) {
  std::lock_guard lock(lock_);
  if (std::find(names_.begin(), names_.end(), user) != names_.end()) {
    return UserLock(nullptr, {}, LockResult::AlreadyHeld);
  }
  if (names_.size() >= capacity_) return UserLock(nullptr, {}, LockResult::TableFull);
  names_.emplace_back(user);
  return UserLock(this, std::string(user), LockResult::Taken);
}

void ActiveUsers::Unlock(const std::string& user) {
  std::lock_guard lock(lock_);
  std::erase(names_, user);
}

}  // namespace tarnel
