#include "log_text.hpp"

namespace ostrel {

namespace {

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// The backslash too: else the path a\012b would read as a newline escape.
bool needs_escape(char c) { return is_control(c) || c == '\\'; }

template <typename predicate>
void escape_where(std::string_view text, std::string& escaped, predicate escapes) {
  escaped.clear();
  // Paths rarely hold such a byte: copy the runs between them whole.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!escapes(text[i])) {
      continue;
    }
    escaped.append(text, start, i - start);
    const auto byte = static_cast<unsigned char>(text[i]);
    const char octal[] = {'\\', static_cast<char>('0' + ((byte >> 6U) & 7U)),
                          static_cast<char>('0' + ((byte >> 3U) & 7U)), static_cast<char>('0' + (byte & 7U))};
    escaped.append(octal, sizeof octal);
    start = i + 1;
  }
  escaped.append(text, start, text.size() - start);
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string escaped;
  escape_control_characters(text, escaped);
  return escaped;
}

void escape_control_characters(std::string_view text, std::string& escaped) {
  escape_where(text, escaped, needs_escape);
}

std::string escape_line_breaks_only(std::string_view text) {
  std::string escaped;
  escape_where(text, escaped, is_control);
  return escaped;
}

}  // namespace ostrel
