/*
 * Derives the queue key and finds a request's id as a view into the caller's text, valid only as
 * long as that buffer.
 */
#include "protocol.hpp"

#include <sys/ipc.h>

#include <algorithm>

namespace ostrel {

// ftok mixes in the file's inode and device numbers, so a key file deleted and recreated can give
// another key.
key_t derive_queue_key(const char* key_file_path) { return ::ftok(key_file_path, queue_project_id); }

bool is_valid_request_id(std::string_view id) {
  return !id.empty() && id.size() <= request_id_max && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

std::optional<std::string_view> find_request_id(const char* text, std::size_t received) {
  const std::string_view bytes(text, std::min(received, request_text_max));
  const std::size_t path_end = bytes.find('\0');
  if (path_end == std::string_view::npos) {
    return std::nullopt;
  }
  // With the NUL as last byte, path_end + 1 equals the size, which substr allows: the trailer is
  // empty and fails the prefix test.
  std::string_view trailer = bytes.substr(path_end + 1);
  trailer = trailer.substr(0, trailer.find('\0'));
  if (trailer.substr(0, request_id_prefix.size()) != request_id_prefix) {
    return std::nullopt;
  }
  const std::string_view id = trailer.substr(request_id_prefix.size());
  if (!is_valid_request_id(id)) {
    return std::nullopt;
  }
  return id;
}

}  // namespace ostrel
