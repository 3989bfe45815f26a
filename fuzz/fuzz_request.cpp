// A received message, from its bytes to what is shown, which file receives
// the script's output and what reaches the system log.
//
// Input: 8 bytes of type, then the text as received. The rest of the buffer
// holds stale bytes, which must never be shown.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "escaping.hpp"
#include "protocol.hpp"

namespace {

ostrel::request_msg message;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The log form holds no control byte, a backslash in it always starts three
// octal digits, and it decodes back to exactly the raw text. A printable
// ASCII byte other than the backslash is never escaped, and nothing is left
// that another pass would escape (no C1 or bidi control, no byte outside
// valid UTF-8).
void check_log_text(const std::string& raw, const std::string& escaped) {
  for (const char c : escaped) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte >= 0x20 && byte != 0x7f);
  }
  std::string decoded;
  for (std::size_t at = 0; at < escaped.size(); ++at) {
    if (escaped[at] != '\\') {
      decoded += escaped[at];
      continue;
    }
    check(at + 3 < escaped.size());
    check(is_octal(escaped[at + 1]) && is_octal(escaped[at + 2]) && is_octal(escaped[at + 3]));
    const int byte = (escaped[at + 1] - '0') * 64 + (escaped[at + 2] - '0') * 8 + (escaped[at + 3] - '0');
    check(byte < 0x20 || byte >= 0x7f || byte == '\\');
    decoded += static_cast<char>(byte);
    at += 3;
  }
  check(decoded == raw);
  check(ostrel::escape_line_breaks_only(escaped) == escaped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof message.mtype) {
    return 0;
  }
  std::memcpy(&message.mtype, data, sizeof message.mtype);
  std::size_t received = size - sizeof message.mtype;
  if (received > ostrel::request_text_max) {
    received = ostrel::request_text_max;  // the receive never takes more
  }
  std::memset(message.mtext, 'S', sizeof message.mtext);
  std::memcpy(message.mtext, data + sizeof message.mtype, received);

  const ostrel::request_view view = ostrel::view_request(message, received);
  check(view.type == message.mtype);
  check(view.shown_text.size() <= received);
  check(view.shown_text.find('\0') == std::string::npos);
  check(std::memcmp(view.shown_text.data(), message.mtext, view.shown_text.size()) == 0);
  check(view.shown_text.size() == received || message.mtext[view.shown_text.size()] == '\0');
  check(view.output_path.has_value() == (message.mtype == ostrel::upgrade_request_type));
  if (view.output_path) {
    check(*view.output_path == view.shown_text);
    check_log_text(std::string(*view.output_path), ostrel::escape_control_characters(*view.output_path));
    // An id trailer is either taken or told why not, never both, and the
    // reason, which goes into the log and the journal, holds no control.
    const std::optional<std::string_view> id = ostrel::find_request_id(message.mtext, received);
    const std::optional<std::string> fault = ostrel::request_id_trailer_fault(message.mtext, received);
    check(!(id && fault));
    if (fault) {
      check(ostrel::escape_line_breaks_only(*fault) == *fault);
    }
  }
  return 0;
}
