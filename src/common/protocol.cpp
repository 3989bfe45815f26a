/*
 * Builds and reads the text of a System V queue request: a path, then optionally a NUL and a
 * "request-id=" trailer. A sender runs its text through check_request_text and then
 * encode_request, which hold text and trailer together to request_text_max. On the receiving side
 * view_request cuts the text at its first NUL, while find_request_id and request_id_trailer_fault
 * examine what follows that NUL through the shared id_trailer.
 */
#include "protocol.hpp"

#include <sys/ipc.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "escaping.hpp"

namespace ostrel {

// ftok mixes in the file's inode and device numbers, so both ends must name the same file, and
// recreating it can change the key.
key_t derive_queue_key(const char* key_file_path) { return ::ftok(key_file_path, queue_project_id); }

bool is_valid_request_id(std::string_view id) {
  // Explicit ranges keep the answer independent of the locale.
  return !id.empty() && id.size() <= request_id_max && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

std::string format_request_id(pid_t pid, std::int64_t boottime_ns) {
  return "ctl-" + std::to_string(pid) + "-" + std::to_string(boottime_ns);
}

std::string make_request_id() {
  struct timespec now = {};
  (void)::clock_gettime(CLOCK_BOOTTIME, &now);
  // Widened before multiplying, so the product is 64-bit even where time_t is 32-bit.
  return format_request_id(::getpid(), static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
}

std::size_t request_id_trailer_size(std::string_view request_id) {
  return request_id.empty() ? 0 : 1 + request_id_prefix.size() + request_id.size();
}

std::optional<std::string> check_request_text(std::string_view text, std::string_view request_id) {
  if (text.find('\0') != std::string_view::npos) {
    return "it holds a NUL byte";
  }
  const std::size_t trailer_bytes = request_id_trailer_size(request_id);
  // The min keeps the unsigned subtraction from wrapping for an overlong id. A 64-byte id costs 1
  // + 11 + 64 = 76 bytes, which leaves 8191 - 76 = 8115 for the text.
  const std::size_t limit = request_text_max - std::min(trailer_bytes, request_text_max);
  if (text.size() > limit) {
    return "it is " + std::to_string(text.size()) + " bytes long, more than the " + std::to_string(limit) +
           " the daemon takes" + (trailer_bytes > 0 ? " with a request id" : "");
  }
  return std::nullopt;
}

std::size_t encode_request(request_msg& message, long type, std::string_view text,
                           std::string_view request_id) {
  message.mtype = type;
  char* const end = message.mtext + request_text_max;
  char* at = message.mtext + text.copy(message.mtext, request_text_max);
  // A text that fills all 8191 bytes leaves at equal to end, so the trailer is dropped; with less
  // room, the copies below cut it at end.
  if (!request_id.empty() && at < end) {
    *at++ = '\0';
    at += request_id_prefix.copy(at, static_cast<std::size_t>(end - at));
    at += request_id.copy(at, static_cast<std::size_t>(end - at));
  }
  return static_cast<std::size_t>(at - message.mtext);
}

namespace {

// The bytes after the path's NUL, up to the next NUL; nothing without a NUL.
std::optional<std::string_view> id_trailer(const char* text, std::size_t received) {
  const std::string_view bytes(text, std::min(received, request_text_max));
  const std::size_t path_end = bytes.find('\0');
  if (path_end == std::string_view::npos) {
    return std::nullopt;
  }
  // When the NUL is the last byte, path_end + 1 equals the size, which substr accepts and answers
  // with an empty view.
  const std::string_view trailer = bytes.substr(path_end + 1);
  return trailer.substr(0, trailer.find('\0'));
}

}  // namespace

std::optional<std::string_view> find_request_id(const char* text, std::size_t received) {
  const std::optional<std::string_view> found = id_trailer(text, received);
  if (!found) {
    return std::nullopt;
  }
  const std::string_view trailer = *found;
  if (trailer.substr(0, request_id_prefix.size()) != request_id_prefix) {
    return std::nullopt;
  }
  const std::string_view id = trailer.substr(request_id_prefix.size());
  if (!is_valid_request_id(id)) {
    return std::nullopt;
  }
  return id;
}

std::optional<std::string> request_id_trailer_fault(const char* text, std::size_t received) {
  const std::optional<std::string_view> found = id_trailer(text, received);
  if (!found || found->empty()) {
    return std::nullopt;
  }
  const std::string_view trailer = *found;
  // What is shown of the sender's bytes: enough to recognise them.
  constexpr std::size_t shown_max = 80;
  // The cut counts raw bytes, before escaping, so the quoted text can come out longer than
  // shown_max.
  const auto shown = [](std::string_view sent) {
    std::string text(1, '"');
    text.append(escape_control_characters(sent.substr(0, shown_max)));
    text.append(sent.size() > shown_max ? "\"..." : "\"");
    return text;
  };
  if (trailer.substr(0, request_id_prefix.size()) != request_id_prefix) {
    return "the bytes after the path, " + shown(trailer) + ", do not begin with \"request-id=\"";
  }
  const std::string_view id = trailer.substr(request_id_prefix.size());
  if (id.empty()) {
    return std::string("the request id is empty");
  }
  if (id.size() > request_id_max) {
    return "the request id is " + std::to_string(id.size()) + " bytes long, more than " +
           std::to_string(request_id_max);
  }
  // Empty and overlong ids have returned above, so only a byte outside the allowed set can fail
  // here.
  if (!is_valid_request_id(id)) {
    return "the request id " + shown(id) +
           " holds a byte other than a letter, a digit, '.', '_', ':' and '-'";
  }
  return std::nullopt;
}

bool is_cancellable_request_id(std::string_view id) {
  return is_valid_request_id(id) && id != "." && id != "..";
}

request_view view_request(const request_msg& message, std::size_t received) {
  // strnlen needs this bound because a message may arrive without a NUL.
  const std::size_t looked_at = received < request_text_max ? received : request_text_max;
  request_view view{message.mtype, std::string_view(message.mtext, ::strnlen(message.mtext, looked_at)),
                    std::nullopt};
  if (view.type == upgrade_request_type) {
    view.output_path = view.shown_text;
  }
  return view;
}

}  // namespace ostrel
