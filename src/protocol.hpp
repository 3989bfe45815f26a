#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>

// The request protocol shared by the daemon and its senders.
namespace ostrel {

// Project identifier that, with the key file, derives the queue key (ftok).
inline constexpr int queue_project_id = 71;

// Request type that runs the upgrade script; every other type is only shown.
inline constexpr long upgrade_request_type = 1;

// Longest request text the daemon serves, in bytes. Longer ones are dropped.
inline constexpr std::size_t request_text_max = 8191;

// System V message layout. The text needs no terminating NUL: it ends at its
// first NUL byte or after the bytes sent.
struct request_msg {
  long mtype;
  char mtext[request_text_max + 1];
};

// A type-1 text may carry, after the NUL that ends the path, the trailer
// "request-id=ID", so that a sender can find the outcome of its request in the
// daemon's run journal. ID is 1 to request_id_max bytes of [A-Za-z0-9._:-]; the
// trailer ends at the next NUL or at the end of the received bytes. The whole
// message, path, NUL and trailer, must fit request_text_max.
inline constexpr std::string_view request_id_prefix = "request-id=";
inline constexpr std::size_t request_id_max = 64;

// Whether id may be used as a request id.
bool is_valid_request_id(std::string_view id);

// The request id in the trailer of a received text, when there is one and it
// is valid. text is the message text, received the bytes received (at most
// request_text_max); the path is the bytes before the first NUL.
std::optional<std::string_view> find_request_id(const char* text, std::size_t received);

// Queue key for a key file path, or -1 with errno set (the file must exist).
key_t derive_queue_key(const char* key_file_path);

}  // namespace ostrel
