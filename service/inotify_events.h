// Reading an inotify descriptor (opened IN_NONBLOCK) until it is empty.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "tarnel_limits.h"  // kInotifyReadSize

namespace tarnel {

// Calls `on_event(event, padded_name)` for every pending event of `fd`, in
// order; `padded_name` is the name with its zero padding (empty when the
// event names none).
template <class OnEvent>
void DrainInotify(int fd, OnEvent&& on_event) {
  alignas(inotify_event) std::array<char, kInotifyReadSize> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return;  // EAGAIN: every event is taken
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      on_event(event, std::string_view(buffer.data() + at + sizeof event, event.len));
      at += sizeof event + event.len;
    }
  }
}

}  // namespace tarnel
