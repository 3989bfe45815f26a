#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state_dir.hpp"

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

// The request id ostrelctl sends: "ctl-<pid>-<ns>", ns the nanoseconds of
// CLOCK_BOOTTIME, which never goes back; so unique on this host while the
// request is pending. make_request_id is format_request_id with this
// process's pid and the time now.
std::string format_request_id(pid_t pid, std::int64_t boottime_ns);
std::string make_request_id();

// The bytes a request id adds to a message: none for an empty id, else the
// NUL and the trailer.
std::size_t request_id_trailer_size(std::string_view request_id);

// Why text can't be sent as a request, or nothing when it can: the daemon
// takes at most request_text_max bytes, request_id's trailer included, and
// ends a text at its first NUL byte. The reason is a clause such as "it
// holds a NUL byte", for the caller's sentence.
std::optional<std::string> check_request_text(std::string_view text, std::string_view request_id = {});

// Fills message with a request of type made of text and, for a non-empty
// request_id, its trailer; returns the bytes of message.mtext to send. No
// NUL ends the message: the daemon ends it at the bytes received. text is
// one that check_request_text takes, request_id empty or valid; what would
// not fit is cut, never written past the message.
std::size_t encode_request(request_msg& message, long type, std::string_view text,
                           std::string_view request_id = {});

// The request id in the trailer of a received text, when there is one and it
// is valid. text is the message text, received the bytes received (at most
// request_text_max); the path is the bytes before the first NUL.
std::optional<std::string_view> find_request_id(const char* text, std::size_t received);

// Why the trailer of a received text was not taken as a request id, or
// nothing when there is no trailer (no NUL, or only NULs after the path) or
// its id is valid. The reason is a clause for the caller's sentence, with
// what was sent escaped ("the request id is 65 bytes long, more than 64").
std::optional<std::string> request_id_trailer_fault(const char* text, std::size_t received);

// Whether id may name a file in DIR/cancel (cancel_dir_name): a safe file
// name (no '/', not "." or "..": those hold no other byte than '.', and "."
// and ".." are refused here).
bool is_cancellable_request_id(std::string_view id);

// Queue key for a key file path, or -1 with errno set (the file must exist).
key_t derive_queue_key(const char* key_file_path);

// What a receiver makes of a message of which received text bytes
// arrived: the text it shows, which ends at the first NUL among those bytes
// (at most request_text_max of them are looked at), and, for an upgrade
// request, that same text as the path of the script's output file.
// Both texts point into message.
struct request_view {
  long type;
  std::string_view shown_text;
  std::optional<std::string_view> output_path;
};
request_view view_request(const request_msg& message, std::size_t received);

}  // namespace ostrel
