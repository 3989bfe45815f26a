#include "log_text.hpp"

namespace ostrel {

std::string escape_control_characters(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      escaped += '\\';
      escaped += static_cast<char>('0' + ((byte >> 6U) & 7U));
      escaped += static_cast<char>('0' + ((byte >> 3U) & 7U));
      escaped += static_cast<char>('0' + (byte & 7U));
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace ostrel
