#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A small writer of one compact JSON text, enough for ostrelctl's reports.
namespace ostrelctl {

class json_writer {
 public:
  json_writer& begin_object() { return open('{'); }
  json_writer& end_object() { return close('}'); }
  json_writer& begin_array() { return open('['); }
  json_writer& end_array() { return close(']'); }
  // The name of the next member; only inside an object.
  json_writer& key(std::string_view name);

  // A string, escaped: quote, backslash and control bytes as JSON escapes.
  // Bytes that are not UTF-8 become U+FFFD, so the text is always valid JSON.
  json_writer& string(std::string_view value);
  json_writer& number(std::int64_t value);
  json_writer& number(std::uint64_t value);
  json_writer& number(int value) { return number(static_cast<std::int64_t>(value)); }
  // A number already in JSON's form, such as "1766083200.123".
  json_writer& number_text(std::string_view text);
  json_writer& boolean(bool value);
  json_writer& null();

  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  void before_value();
  json_writer& open(char bracket);
  json_writer& close(char bracket);

  std::string text_;
  // Per open object or array: whether it holds a member yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

}  // namespace ostrelctl
