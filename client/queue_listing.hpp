#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "queue_client.hpp"

// "ostrelctl queue": the messages waiting in the daemon's queue, in queue
// order, read without taking them (ostrel::read_queued_messages), and where
// one request stands in it.
namespace ostrelctl {

struct listed_message {
  std::size_t position = 0;  // 1: the head, as the queue stood when it was read
  long type = 0;
  std::size_t size = 0;          // the bytes sent, trailer included
  std::string text;              // the text shown (type 1: the path), escaped
  std::string request_id;        // type 1: the valid id of its trailer, or empty
  std::string request_id_error;  // type 1: why its trailer is ignored, or empty
};

struct queue_listing {
  key_t key = 0;
  int id = -1;
  std::vector<listed_message> messages;
};

// The messages, or why they can't be read: no queue, a kernel without
// MSG_COPY, no read permission on the queue.
std::variant<queue_listing, queue_not_found> list_queue(const std::string& key_file_path);

// What one message shows, as list_queue gives it.
listed_message describe_message(std::size_t position, long type, const std::string& bytes);

// The listing as "queue" prints it: "queued:       none", or a table under
// "queued, in queue order:" (POSITION, TYPE, SIZE, REQUEST ID, TEXT).
std::string format_queue_listing(const queue_listing& listing);
// The listing, or the failure, as one JSON object and a newline.
std::string format_queue_json(const std::variant<queue_listing, queue_not_found>& listing);

// Where the type-1 request with request_id stands in the queue: queued (at
// its position; the first one with that id), not queued, or unknown when
// the queue can't be read (why in failure).
struct queue_standing {
  enum class state { queued, not_queued, unknown } where = state::unknown;
  std::size_t position = 0;
  std::string path;  // queued: the path it names, as sent
  int error = 0;     // unknown: the errno of the reading, 0 when the queue was not found
  std::string failure;
};
queue_standing find_queued_request(const std::string& key_file_path, const std::string& request_id);
queue_standing find_queued_request(int queue_id, const std::string& request_id);

// Why the messages of queue (key) can't be read, for errno error.
std::string listing_failure(key_t key, int error);

}  // namespace ostrelctl
