#pragma once

#include <sys/types.h>

#include <cstddef>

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

// Queue key for a key file path, or -1 with errno set (the file must exist).
key_t derive_queue_key(const char* key_file_path);

}  // namespace ostrel
