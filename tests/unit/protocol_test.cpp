#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "protocol.hpp"

namespace ostrel {
namespace {

using namespace std::string_literals;

TEST(request_id_test, takes_1_to_64_bytes_of_the_safe_set) {
  const std::string all_kinds = "ABCxyz019._:-";
  for (const std::string& id : {"a"s, all_kinds, std::string(64, 'z'), "ctl-4242-8812345"s}) {
    EXPECT_TRUE(is_valid_request_id(id)) << id;
  }
  for (const std::string& id : {""s, std::string(65, 'z'), "a b"s, "a/b"s, "a\nb"s, "a\0b"s, "caf\xc3\xa9"s,
                                "x;rm"s, "a=b"s, "\\"s}) {
    EXPECT_FALSE(is_valid_request_id(id)) << ::testing::PrintToString(id);
  }
}

TEST(request_id_test, is_found_only_in_a_valid_trailer_after_the_path) {
  struct id_case {
    const char* what;
    std::string text;
    std::optional<std::string> expected;
  };
  const std::string longest_id(request_id_max, 'i');
  const std::string trailer = "request-id="s + longest_id;
  const std::string filled_path(request_text_max - 1 - trailer.size(), 'p');
  const id_case cases[] = {
      {"valid, ended by the bytes", "/tmp/out\0request-id=ctl-1-2"s, "ctl-1-2"},
      {"valid, ended by a NUL", "/tmp/out\0request-id=abc\0junk after"s, "abc"},
      {"longest id", "/p\0"s + trailer, longest_id},
      {"too long", "/p\0request-id="s + std::string(request_id_max + 1, 'i'), std::nullopt},
      {"empty id", "/p\0request-id="s, std::nullopt},
      {"empty id before a NUL", "/p\0request-id=\0x"s, std::nullopt},
      {"bad byte", "/p\0request-id=a b"s, std::nullopt},
      {"bad byte after a valid start", "/p\0request-id=abc/def"s, std::nullopt},
      {"missing prefix", "/p\0ctl-1-2"s, std::nullopt},
      {"prefix cut short", "/p\0request-i"s, std::nullopt},
      {"prefix in the wrong case", "/p\0Request-Id=abc"s, std::nullopt},
      {"nothing after the path's NUL", "/p\0"s, std::nullopt},
      {"no NUL at all", "/tmp/out request-id=abc"s, std::nullopt},
      {"no NUL, at the limit", std::string(request_text_max, 'r'), std::nullopt},
      {"whole message at the limit", filled_path + '\0' + trailer, longest_id},
      {"empty path", "\0request-id=x"s, "x"},
  };
  for (const id_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.text.size(), request_text_max);
    const std::optional<std::string_view> found = find_request_id(c.text.data(), c.text.size());
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.expected);
  }
}

TEST(request_id_test, looks_at_the_received_bytes_only) {
  // The daemon's buffer holds stale or zeroed bytes after what was received.
  const std::string buffer = "/p\0request-id=abcdef"s;
  const std::optional<std::string_view> cut = find_request_id(buffer.data(), buffer.size() - 3);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, "abc");
  EXPECT_FALSE(find_request_id(buffer.data(), 2).has_value());
}

}  // namespace
}  // namespace ostrel
