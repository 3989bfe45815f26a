#include "escaping.hpp"

#include <cstddef>
#include <cstdint>

namespace ostrel {

namespace {

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

bool is_continuation(unsigned char byte) { return (byte & 0xc0U) == 0x80; }

// The length of the valid UTF-8 sequence at the start of text, whose first
// byte is 0x80 or above, and its code point; 0 when it is not valid.
std::size_t utf8_sequence(std::string_view text, std::uint32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  std::uint32_t smallest = 0;  // below it the form is overlong
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    smallest = 0x80;
    code_point = lead & 0x1fU;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    smallest = 0x800;
    code_point = lead & 0x0fU;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    smallest = 0x10000;
    code_point = lead & 0x07U;
  } else {
    return 0;  // a continuation byte, 0xc0, 0xc1 or 0xf5 and above
  }
  if (text.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!is_continuation(byte)) {
      return 0;
    }
    code_point = (code_point << 6U) | (byte & 0x3fU);
  }
  const bool surrogate = code_point >= 0xd800 && code_point <= 0xdfff;
  if (code_point < smallest || surrogate || code_point > 0x10ffff) {
    return 0;
  }
  return length;
}

bool is_hidden_control(std::uint32_t code_point) {
  return (code_point >= 0x80 && code_point <= 0x9f) || (code_point >= 0x202a && code_point <= 0x202e) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

void append_octal(std::string& escaped, unsigned char byte) {
  const char octal[] = {'\\', static_cast<char>('0' + ((byte >> 6U) & 7U)),
                        static_cast<char>('0' + ((byte >> 3U) & 7U)), static_cast<char>('0' + (byte & 7U))};
  escaped.append(octal, sizeof octal);
}

// ASCII text is most of what passes: the runs between escaped bytes are
// copied whole, and only bytes of 0x80 and above are decoded.
void escape_into(std::string_view text, std::string& escaped, bool backslash_too) {
  escaped.clear();
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    bool escape = false;
    if (byte < 0x80) {
      escape = is_control(byte) || (backslash_too && byte == '\\');
    } else {
      std::uint32_t code_point = 0;
      length = utf8_sequence(text.substr(at), code_point);
      // Not valid: this byte alone is escaped, and the next is looked at
      // afresh, so a valid character after a stray byte still passes.
      escape = length == 0 || is_hidden_control(code_point);
      length = length == 0 ? 1 : length;
    }
    if (escape) {
      escaped.append(text, start, at - start);
      for (std::size_t i = 0; i < length; ++i) {
        append_octal(escaped, static_cast<unsigned char>(text[at + i]));
      }
      start = at + length;
    }
    at += length;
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
  escape_into(text, escaped, true);
}

std::string escape_line_breaks_only(std::string_view text) {
  std::string escaped;
  escape_into(text, escaped, false);
  return escaped;
}

std::string unescape_control_characters(std::string_view escaped) {
  std::string text;
  text.reserve(escaped.size());
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t at = 0; at < escaped.size(); ++at) {
    const std::string_view rest = escaped.substr(at);
    if (rest.size() >= 4 && rest[0] == '\\' && octal(rest[1]) && octal(rest[2]) && octal(rest[3]) &&
        rest[1] <= '3') {
      text += static_cast<char>((rest[1] - '0') * 64 + (rest[2] - '0') * 8 + (rest[3] - '0'));
      at += 3;
    } else {
      text += rest[0];
    }
  }
  return text;
}

}  // namespace ostrel
