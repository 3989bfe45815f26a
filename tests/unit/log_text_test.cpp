/*
 * Checks that escape_control_characters writes each control byte, DEL and the backslash as a
 * backslash and three octal digits, and leaves other bytes, UTF-8 among them, alone.
 */
#include <gtest/gtest.h>

#include "log_text.hpp"

namespace ostrel {
namespace {

TEST(escape_control_characters_test, escapes_exactly_the_control_bytes) {
  using namespace std::string_literals;
  // The last two cases keep the output unambiguous: a backslash in the input becomes \134, so a
  // literal \012 can't pass for an escaped newline.
  struct {
    std::string text;
    std::string expected;
  } const cases[] = {
      {"/tmp/out file-1.txt", "/tmp/out file-1.txt"},
      {"a\nb", "a\\012b"},
      {"\r\t\x1b[31m", "\\015\\011\\033[31m"},
      {"\x7f", "\\177"},
      {"\x01\x1f ", "\\001\\037 "},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
      {"back\\slash", "back\\134slash"},
      {"a\\012b", "a\\134012b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_control_characters(c.text), c.expected) << c.text;
  }
}

TEST(escape_control_characters_test, output_holds_no_control_byte) {
  std::string all;
  for (int byte = 1; byte < 256; ++byte) {
    all += static_cast<char>(byte);
  }
  for (const char c : escape_control_characters(all)) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison with
    // 0x20.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << static_cast<int>(byte);
  }
}

}  // namespace
}  // namespace ostrel
