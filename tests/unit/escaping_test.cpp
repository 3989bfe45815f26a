#include <gtest/gtest.h>

#include <string>

#include "escaping.hpp"

namespace ostrel {
namespace {

using namespace std::string_literals;

struct escape_case {
  std::string text;
  std::string expected;
};

TEST(escape_control_characters_test, escapes_exactly_the_control_bytes_and_what_is_not_utf8) {
  const escape_case cases[] = {
      {"/tmp/out file-1.txt", "/tmp/out file-1.txt"},
      {"a\nb", "a\\012b"},
      {"\r\t\x1b[31m", "\\015\\011\\033[31m"},
      {"\x7f", "\\177"},
      {"\x01\x1f ", "\\001\\037 "},
      {"", ""},
      {"back\\slash", "back\\134slash"},
      {"a\\012b", "a\\134012b"},
      {"a\0b"s, "a\\000b"},
      // Valid non-ASCII text passes, up to the last plane.
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},                  // U+00A0, U+00BF: just past the C1 range
      {"\xe2\x80\xa9\xe2\x80\xaf", "\xe2\x80\xa9\xe2\x80\xaf"},  // U+2029, U+202F: beside the bidi ones
      {"\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa"},  // U+2065, U+206A
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"\xef\xbb\xbf", "\xef\xbb\xbf"},          // U+FEFF
      // C1 controls in their UTF-8 form.
      {"\xc2\x80", "\\302\\200"},
      {"x\xc2\x85y", "x\\302\\205y"},
      {"\xc2\x9b"
       "31m",
       "\\302\\23331m"},
      {"\xc2\x9f", "\\302\\237"},
      // Bidi controls.
      {"\xe2\x80\xaa", "\\342\\200\\252"},
      {"abc\xe2\x80\xaetxt.exe", "abc\\342\\200\\256txt.exe"},
      {"\xe2\x81\xa6", "\\342\\201\\246"},
      {"\xe2\x81\xa9", "\\342\\201\\251"},
      // Lone bytes of 0x80 and above.
      {"\x80", "\\200"},
      {"\x9b", "\\233"},
      {"\xbf", "\\277"},
      {"\xc0", "\\300"},
      {"\xff", "\\377"},
      {"\xfe\xff", "\\376\\377"},
      {"caf\xe9", "caf\\351"},  // Latin-1
      // Overlong forms, surrogates, past U+10FFFF.
      {"\xc0\xaf", "\\300\\257"},
      {"\xc1\x81", "\\301\\201"},
      {"\xe0\x80\xaf", "\\340\\200\\257"},
      {"\xf0\x80\x80\xaf", "\\360\\200\\200\\257"},
      {"\xed\xa0\x80", "\\355\\240\\200"},
      {"\xed\xbf\xbf", "\\355\\277\\277"},
      {"\xf4\x90\x80\x80", "\\364\\220\\200\\200"},
      {"\xf5\x80\x80\x80", "\\365\\200\\200\\200"},
      // Truncated sequences: at the end, and before other text.
      {"\xe6\x97", "\\346\\227"},
      {"\xe6\x97x", "\\346\\227x"},
      {"\xf0\x9f\x98", "\\360\\237\\230"},
      {"\xe6\xe6\x97\xa5", "\\346\xe6\x97\xa5"},
      {"\xc3\n", "\\303\\012"},
  };
  for (const escape_case& c : cases) {
    EXPECT_EQ(escape_control_characters(c.text), c.expected) << c.text;
  }
}

// The log form of every byte and of every character in and around the
// ranges escaped decodes back to its original, and holds no control.
TEST(escape_control_characters_test, output_decodes_back_and_holds_no_control) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) {
    all += static_cast<char>(byte);
  }
  for (const std::uint32_t code_point :
       {0x7fU, 0x80U, 0x9fU, 0xa0U, 0x2029U, 0x202aU, 0x202eU, 0x202fU, 0x2065U, 0x2066U, 0x2069U, 0x206aU}) {
    if (code_point < 0x800) {
      all += static_cast<char>(0xc0U | (code_point >> 6U));
    } else {
      all += static_cast<char>(0xe0U | (code_point >> 12U));
      all += static_cast<char>(0x80U | ((code_point >> 6U) & 0x3fU));
    }
    all += static_cast<char>(0x80U | (code_point & 0x3fU));
  }
  const std::string escaped = escape_control_characters(all);
  std::string decoded;
  for (std::size_t at = 0; at < escaped.size(); ++at) {
    const auto byte = static_cast<unsigned char>(escaped[at]);
    ASSERT_TRUE(byte >= 0x20 && byte != 0x7f) << at;
    if (byte != '\\') {
      decoded += escaped[at];
      continue;
    }
    ASSERT_LT(at + 3, escaped.size());
    decoded += static_cast<char>((escaped[at + 1] - '0') * 64 + (escaped[at + 2] - '0') * 8 +
                                 (escaped[at + 3] - '0'));
    at += 3;
  }
  EXPECT_EQ(decoded, all);
  EXPECT_EQ(unescape_control_characters(escaped), all) << "the decoder ostrelctl uses";
  // Nothing is left that another pass would escape.
  EXPECT_EQ(escape_line_breaks_only(escaped), escaped);
}

TEST(escape_line_breaks_only_test, escapes_the_same_bytes_but_the_backslash) {
  const escape_case cases[] = {
      {"a\\012b", "a\\012b"},
      {"a\nb\\", "a\\012b\\"},
      {"\xc2\x85\xe2\x80\xae\xff", "\\302\\205\\342\\200\\256\\377"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const escape_case& c : cases) {
    EXPECT_EQ(escape_line_breaks_only(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace ostrel
