/*
 * Builds JSON text by appending to one string as the calls come in. Each value first passes
 * through before_value, which places the commas from a stack with one flag per open bracket and a
 * mark for a key just written. The order of calls is not checked: the caller must pair begin with
 * end and follow each key with one value.
 */
#include "json_writer.hpp"

namespace ostrelctl {
namespace {

// The length of the UTF-8 sequence that starts text at, or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  // char may be signed, so without the cast bytes from 0x80 up could compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(at);
  std::size_t length = 0;
  unsigned low = 0x80;
  unsigned high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // The narrower second byte shuts out wrong forms: E0 80 would be overlong, ED A0 a surrogate,
    // F4 90 past U+10FFFF.
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a cut-off sequence.
  if (at + length > text.size()) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned next = byte(at + i);
    if (next < (i == 1 ? low : 0x80U) || next > (i == 1 ? high : 0xbfU)) {
      return 0;
    }
  }
  return length;
}

}  // namespace

void json_writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) {
      text_ += ',';
    }
    has_member_.back() = true;
  }
}

json_writer& json_writer::open(char bracket) {
  // Runs before the push, as the comma belongs to the enclosing level.
  before_value();
  text_ += bracket;
  has_member_.push_back(false);
  return *this;
}

json_writer& json_writer::close(char bracket) {
  text_ += bracket;
  has_member_.pop_back();
  return *this;
}

json_writer& json_writer::key(std::string_view name) {
  string(name);
  text_ += ':';
  // Set only after string(), whose own before_value would clear it and leave a comma after the
  // colon.
  after_key_ = true;
  return *this;
}

json_writer& json_writer::string(std::string_view value) {
  before_value();
  text_ += '"';
  for (std::size_t at = 0; at < value.size();) {
    const char c = value[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence_length(value, at);
      if (length == 0) {
        text_ += "\xef\xbf\xbd";
        // Skips one byte only, so E2 82 followed by 'A' gives two U+FFFD and keeps the 'A'.
        ++at;
      } else {
        text_.append(value, at, length);
        at += length;
      }
      continue;
    }
    ++at;
    switch (c) {
      case '"':
        text_ += "\\\"";
        break;
      case '\\':
        text_ += "\\\\";
        break;
      case '\n':
        text_ += "\\n";
        break;
      case '\t':
        text_ += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          constexpr char hex[] = "0123456789abcdef";
          text_ += "\\u00";
          text_ += hex[byte >> 4U];
          text_ += hex[byte & 0xfU];
        } else {
          text_ += c;
        }
    }
  }
  text_ += '"';
  return *this;
}

json_writer& json_writer::number(std::int64_t value) { return number_text(std::to_string(value)); }

json_writer& json_writer::number(std::uint64_t value) { return number_text(std::to_string(value)); }

// Written as it is, without quotes or checks, which also serves true, false and null.
json_writer& json_writer::number_text(std::string_view text) {
  before_value();
  text_ += text;
  return *this;
}

json_writer& json_writer::boolean(bool value) { return number_text(value ? "true" : "false"); }

json_writer& json_writer::null() { return number_text("null"); }

}  // namespace ostrelctl
