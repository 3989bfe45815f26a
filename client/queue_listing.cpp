/*
 * Turns the messages waiting in the request queue into a table or JSON, and finds the place of one
 * request among them. Both jobs read through ostrel::read_queued_messages with a callback that
 * returns true to go on and false to stop: list_queue collects what describe_message makes of each
 * message, while find_queued_request stops at its first match. The result is a snapshot, since the
 * queue can change as soon as it has been read. A reading that fails gives the error and drops
 * what was gathered before it.
 */
#include "queue_listing.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "escaping.hpp"
#include "json_writer.hpp"
#include "protocol.hpp"
#include "queued_messages.hpp"

namespace ostrelctl {
namespace {

// Fills up with spaces and cuts nothing: "42" at width 4 gives "  42" to the right and "42  " to
// the left, and a longer text comes back unchanged. The width counts bytes, not characters on the
// screen.
std::string padded(std::string text, std::size_t width, bool right) {
  if (text.size() < width) {
    text.insert(right ? text.begin() : text.end(), width - text.size(), ' ');
  }
  return text;
}

// An empty string in a listed_message means that there is no value, which JSON shows as null
// rather than "".
void text_or_null(json_writer& json, const std::string& text) {
  if (text.empty()) {
    json.null();
  } else {
    json.string(text);
  }
}

}  // namespace

std::string listing_failure(key_t key, int error) {
  std::string text = "Can not read the messages in request queue with key " + key_text(key) + ": ";
  switch (error) {
    case ENOSYS:
      return text + "the kernel can not copy them off the queue (no MSG_COPY)";
    case EACCES:
      return text + "Permission denied (reading them needs read permission on the queue)";
    default:
      return text + std::strerror(error);
  }
}

listed_message describe_message(std::size_t position, long type, const std::string& bytes) {
  listed_message message;
  message.position = position;
  message.type = type;
  message.size = bytes.size();
  // The text ends at the first zero byte, at request_text_max or at the end of the bytes,
  // whichever comes first. strnlen needs that bound because a message need not contain a zero
  // byte. Control characters are escaped so that one message can't break the table's lines.
  message.text = ostrel::escape_control_characters(std::string_view(
      bytes.data(), ::strnlen(bytes.data(), std::min(bytes.size(), ostrel::request_text_max))));
  // For other types both id fields stay empty, so bytes after their text are not reported as a bad
  // trailer.
  if (type == ostrel::upgrade_request_type) {
    message.request_id = std::string(ostrel::find_request_id(bytes.data(), bytes.size()).value_or(""));
    message.request_id_error = ostrel::request_id_trailer_fault(bytes.data(), bytes.size()).value_or("");
  }
  return message;
}

std::variant<queue_listing, queue_not_found> list_queue(const std::string& key_file_path) {
  const opened_queue queue = open_existing_queue(key_file_path);
  if (queue.id < 0) {
    return queue_not_found{queue.failure};
  }
  queue_listing listing;
  listing.key = queue.key;
  listing.id = queue.id;
  const int error = ostrel::read_queued_messages(queue.id, [&listing](const ostrel::queued_message& message) {
    listing.messages.push_back(describe_message(message.position, message.type, message.text));
    return true;
  });
  // Messages may already have been collected when the reading fails; they are dropped with
  // listing, so a caller doesn't take a part for the whole queue.
  if (error != 0) {
    return queue_not_found{listing_failure(queue.key, error)};
  }
  return listing;
}

std::string format_queue_listing(const queue_listing& listing) {
  if (listing.messages.empty()) {
    return "queued:       none\n";
  }
  using row = std::array<std::string, 5>;
  // The headings are a row like the others, so the width pass below also makes each column at
  // least as wide as its heading.
  std::vector<row> rows{{"POSITION", "TYPE", "SIZE", "REQUEST ID", "TEXT"}};
  rows.reserve(listing.messages.size() + 1);
  for (const listed_message& message : listing.messages) {
    std::string id = message.request_id;
    // An empty id has two causes, kept apart here: "-" for a message without an id, "(invalid)"
    // for one whose trailer has a fault.
    if (id.empty()) {
      id = message.request_id_error.empty() ? "-" : "(invalid)";
    }
    rows.push_back({std::to_string(message.position), std::to_string(message.type),
                    std::to_string(message.size), id, message.text});
  }
  // The index of TEXT, which is also the number of columns before it. TEXT gets no width and no
  // padding, so lines don't end in filler spaces.
  constexpr std::size_t last = 4;
  std::array<std::size_t, last> widths{};
  for (const row& cells : rows) {
    for (std::size_t column = 0; column < last; ++column) {
      widths.at(column) = std::max(widths.at(column), cells.at(column).size());
    }
  }
  std::string text = "queued, in queue order:\n";
  for (const row& cells : rows) {
    for (std::size_t column = 0; column < last; ++column) {
      // Numbers to the right, words to the left.
      text += padded(cells.at(column), widths.at(column), column < 3);
      text += "  ";
    }
    text += cells.at(last);
    text += '\n';
  }
  return text;
}

// The object has the same four keys in both cases, so a reader needs no test for missing ones. On
// failure key, id and messages are null and error holds the reason; an empty queue gives an empty
// array and a null error.
std::string format_queue_json(const std::variant<queue_listing, queue_not_found>& listing) {
  json_writer json;
  json.begin_object();
  const auto* found = std::get_if<queue_listing>(&listing);
  json.key("key");
  if (found != nullptr) {
    json.string(key_text(found->key));
  } else {
    json.null();
  }
  json.key("id");
  if (found != nullptr) {
    json.number(found->id);
  } else {
    json.null();
  }
  json.key("messages");
  if (found != nullptr) {
    json.begin_array();
    for (const listed_message& message : found->messages) {
      const bool upgrade = message.type == ostrel::upgrade_request_type;
      json.begin_object();
      json.key("position").number(static_cast<std::uint64_t>(message.position));
      json.key("type").number(static_cast<std::int64_t>(message.type));
      json.key("size").number(static_cast<std::uint64_t>(message.size));
      json.key("text").string(message.text);
      json.key("path");
      if (upgrade) {
        json.string(message.text);
      } else {
        json.null();
      }
      json.key("request_id");
      text_or_null(json, message.request_id);
      json.key("request_id_error");
      text_or_null(json, message.request_id_error);
      json.end_object();
    }
    json.end_array();
  } else {
    json.null();
  }
  json.key("error");
  if (found != nullptr) {
    json.null();
  } else {
    // The variant has two alternatives and found is null here, so std::get can't throw.
    json.string(std::get<queue_not_found>(listing).reason);
  }
  json.end_object();
  return json.text() + "\n";
}

queue_standing find_queued_request(int queue_id, const std::string& request_id) {
  queue_standing standing;
  // Set before the reading, so that a queue read to its end without a match, or an empty one,
  // gives not_queued.
  standing.where = queue_standing::state::not_queued;
  const int error =
      ostrel::read_queued_messages(queue_id, [&standing, &request_id](const ostrel::queued_message& message) {
        // find_request_id gives an optional, and an empty optional is unequal to any string. A
        // message without a valid id is therefore passed over even when request_id is empty.
        if (message.type != ostrel::upgrade_request_type ||
            ostrel::find_request_id(message.text.data(), message.text.size()) != request_id) {
          return true;
        }
        standing.where = queue_standing::state::queued;
        standing.position = message.position;
        // The path is copied unescaped, unlike the text of describe_message, because callers need
        // it as it was sent.
        standing.path = std::string(message.text.data(), ::strnlen(message.text.data(), message.text.size()));
        return false;
      });
  if (error != 0) {
    // The reset puts where back to unknown and also drops a match that was found before the error.
    standing = {};
    standing.error = error;
    standing.failure = std::strerror(error);
  }
  return standing;
}

// If the queue can't be opened, error stays 0 and failure comes from open_existing_queue. If the
// reading fails, the bare strerror text is replaced by the fuller line of listing_failure, which
// needs the key known here.
queue_standing find_queued_request(const std::string& key_file_path, const std::string& request_id) {
  const opened_queue queue = open_existing_queue(key_file_path);
  if (queue.id < 0) {
    queue_standing standing;
    standing.failure = queue.failure;
    return standing;
  }
  queue_standing standing = find_queued_request(queue.id, request_id);
  if (standing.where == queue_standing::state::unknown) {
    standing.failure = listing_failure(queue.key, standing.error);
  }
  return standing;
}

}  // namespace ostrelctl
