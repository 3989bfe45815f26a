#include "queued_messages.hpp"

#include <fcntl.h>
#include <sys/msg.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "file_io.hpp"
#include "unique_fd.hpp"

namespace ostrel {
namespace {

// The largest message this IPC namespace takes; a copy needs room for it.
std::size_t largest_message() {
  constexpr std::size_t fallback = 8192;
  const unique_fd file(::open("/proc/sys/kernel/msgmax", O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file.valid() || read_to_end(file.get(), text, 64) != 0) {
    return fallback;
  }
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && value > 0 ? std::min<std::size_t>(value, 1U << 24U) : fallback;
}

class message_copier {
 public:
  explicit message_copier(int queue_id)
      : queue_id_(queue_id),
        size_(largest_message()),
        buffer_(1 + (size_ + sizeof(long) - 1) / sizeof(long)) {}

  // The message at index (0: the head) into copy; 0, ENOMSG past the end,
  // or the errno.
  int copy(std::size_t index, queued_message& copy) {
    const ssize_t got =
        ::msgrcv(queue_id_, buffer_.data(), size_, static_cast<long>(index), MSG_COPY | IPC_NOWAIT);
    if (got < 0) {
      return errno;
    }
    copy.type = buffer_[0];
    copy.text.assign(reinterpret_cast<const char*>(&buffer_[1]), static_cast<std::size_t>(got));
    copy.position = index + 1;
    return 0;
  }

 private:
  int queue_id_;
  std::size_t size_;
  // The type, then the text.
  std::vector<long> buffer_;
};

bool same_message(const queued_message& one, const queued_message& other) {
  return one.type == other.type && one.text == other.text;
}

}  // namespace

int read_queued_messages(int queue_id, const std::function<bool(const queued_message&)>& on_message) {
  message_copier copier(queue_id);
  std::optional<queued_message> last;
  queued_message next;
  queued_message again;
  for (std::size_t index = 0;;) {
    const int error = copier.copy(index, next);
    if (error != 0 && error != ENOMSG) {
      return error;
    }
    if (last) {
      // Read only after next, so that next is known to follow it when it
      // still stands where it stood.
      const int again_error = copier.copy(last->position - 1, again);
      if (again_error != 0 && again_error != ENOMSG) {
        return again_error;
      }
      if (again_error == ENOMSG || !same_message(again, *last)) {
        std::optional<std::size_t> moved_to;
        for (std::size_t lower = last->position - 1; lower-- > 0;) {
          const int lower_error = copier.copy(lower, again);
          if (lower_error != 0 && lower_error != ENOMSG) {
            return lower_error;
          }
          if (lower_error == 0 && same_message(again, *last)) {
            moved_to = lower;
            break;
          }
        }
        if (moved_to) {
          last->position = *moved_to + 1;
          index = *moved_to + 1;
        } else {
          // Taken off itself: what followed it is at the head now.
          last.reset();
          index = 0;
        }
        continue;
      }
    }
    if (error == ENOMSG) {
      return 0;
    }
    if (!on_message(next)) {
      return 0;
    }
    last = next;
    index = next.position;
  }
}

}  // namespace ostrel
