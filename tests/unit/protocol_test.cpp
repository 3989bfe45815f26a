/*
 * Checks the bytes of a request message from both ends. A message is a path, optionally followed
 * by a NUL, "request-id=" and an id. On the sending side check_request_text refuses what won't fit
 * and encode_request writes the bytes; on the receiving side find_request_id gets the id back and
 * request_id_trailer_fault says why a trailer was ignored. The encoding test joins the two by
 * decoding what it has just encoded. The remaining tests cover which ids are valid, which can be
 * cancelled, and how new ones are made.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "protocol.hpp"

namespace ostrel {
namespace {

using namespace std::string_literals;

TEST(request_id_test, takes_1_to_64_bytes_of_the_safe_set) {
  const std::string all_kinds = "ABCxyz019._:-";
  // all_kinds has samples of each kind of byte an id may hold: both letter cases, digits and the
  // five punctuation marks.
  for (const std::string& id : {"a"s, all_kinds, std::string(64, 'z'), "ctl-4242-8812345"s}) {
    EXPECT_TRUE(is_valid_request_id(id)) << id;
  }
  // The s suffix matters for "a\0b": as a plain C string it would end at the NUL and be tested as
  // the valid id "a".
  for (const std::string& id : {""s, std::string(65, 'z'), "a b"s, "a/b"s, "a\nb"s, "a\0b"s, "caf\xc3\xa9"s,
                                "x;rm"s, "a=b"s, "\\"s}) {
    // PrintToString escapes the NUL and the newline, which would garble the failure message if
    // streamed as they are.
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
  // The 1 is the NUL between path and trailer. The trailer takes 11 bytes of prefix and 64 of id,
  // so path, NUL and trailer together come to exactly request_text_max.
  const std::string filled_path(request_text_max - 1 - trailer.size(), 'p');
  // The id runs from the prefix to the next NUL or to the end of the bytes, whichever comes first.
  // A bad byte voids the whole id instead of shortening it: "abc/def" gives none, not "abc". The
  // prefix must match exactly, case included.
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
    // Guards the table itself: a longer text would be no message the daemon could receive.
    ASSERT_LE(c.text.size(), request_text_max);
    const std::optional<std::string_view> found = find_request_id(c.text.data(), c.text.size());
    // The view found points into c.text; copying it into a string gives both sides of the
    // comparison the same type.
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.expected);
  }
}

TEST(request_id_test, looks_at_the_received_bytes_only) {
  // The daemon's buffer holds stale or zeroed bytes after what was received.
  const std::string buffer = "/p\0request-id=abcdef"s;
  // Three bytes fewer leave "def" out of the count, though it still stands in the buffer.
  const std::optional<std::string_view> cut = find_request_id(buffer.data(), buffer.size() - 3);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, "abc");
  // Two bytes are just "/p". The NUL after them was not received, so there is no trailer to look
  // for.
  EXPECT_FALSE(find_request_id(buffer.data(), 2).has_value());
}

// The reason for an ignored id trailer, and no reason where nothing is
// wrong: no trailer, NULs only after the path, a valid id.
TEST(request_id_test, an_ignored_trailer_is_told_with_its_reason) {
  struct fault_case {
    std::string text;
    std::optional<std::string> reason;
  };
  const std::string longest(request_id_max, 'i');
  // A quoted value is escaped, so the tab appears as \011, and a long one is cut: of 100 bytes the
  // first 80 are shown, followed by "...". Bytes after a second NUL, like "more" here, are not
  // judged.
  const fault_case cases[] = {
      {"/p", std::nullopt},
      {"/p\0"s, std::nullopt},
      {"/p\0\0\0\0"s, std::nullopt},
      {"/p\0request-id=ctl-1-2"s, std::nullopt},
      {"/p\0request-id="s + longest, std::nullopt},
      {"/p\0request-id=ctl-1-2\0more"s, std::nullopt},
      {"/p\0request-id="s, "the request id is empty"s},
      {"/p\0request-id="s + longest + "i", "the request id is 65 bytes long, more than 64"s},
      {"/p\0request-id=a b\0"s,
       R"(the request id "a b" holds a byte other than a letter, a digit, '.', '_', ':' and '-')"s},
      {"/p\0request-id=tab\there"s,
       R"(the request id "tab\011here" holds a byte other than a letter, a digit, '.', '_', ':' and '-')"s},
      {"/p\0requestid=x"s, R"(the bytes after the path, "requestid=x", do not begin with "request-id=")"s},
      {"/p\0"s + std::string(100, 'g'),
       "the bytes after the path, \"" + std::string(80, 'g') + "\"..., do not begin with \"request-id=\""},
  };
  for (const fault_case& c : cases) {
    EXPECT_EQ(request_id_trailer_fault(c.text.data(), c.text.size()), c.reason)
        << ::testing::PrintToString(c.text);
  }
  // Only what was received counts, as for the id itself.
  const std::string cut = "/p\0request-id=ab cd"s;
  // Without its last three bytes the id is "ab", which has no fault; the space that would spoil it
  // was not received.
  EXPECT_EQ(request_id_trailer_fault(cut.data(), cut.size() - 3), std::nullopt);
}

// Stricter than validity alone: "." and ".." hold only bytes an id may have, but as file names
// they mean directories. Names that merely begin with a dot, and even "...", are ordinary ones.
TEST(request_id_test, a_cancellable_id_is_a_plain_file_name) {
  for (const std::string& id : {"a"s, "ctl-4242-8812345"s, "..."s, ".hidden"s}) {
    EXPECT_TRUE(is_cancellable_request_id(id)) << id;
  }
  for (const std::string& id : {"."s, ".."s, "a/b"s, ""s, std::string(65, 'a')}) {
    EXPECT_FALSE(is_cancellable_request_id(id)) << id;
  }
}

TEST(request_text_check_test, refuses_what_the_daemon_would_not_take_whole) {
  struct check_case {
    const char* what;
    std::string text;
    std::string request_id;
    std::optional<std::string> fault;
  };
  // 41 bytes of trailer: the NUL, "request-id=" and 29 bytes of id.
  const std::string id_29(29, 'i');
  // The trailer comes off the limit, so with this id the longest path is 8191 - 41 = 8150 bytes.
  // The texts with a NUL inside give their length, 8, because a string made from the bare literal
  // would end at the NUL.
  const check_case cases[] = {
      {"empty", "", "", std::nullopt},
      {"longest", std::string(8191, 'a'), "", std::nullopt},
      {"one too long", std::string(8192, 'a'), "",
       "it is 8192 bytes long, more than the 8191 the daemon takes"},
      {"longest with a request id", std::string(8150, 'a'), id_29, std::nullopt},
      {"no room for the request id", std::string(8151, 'a'), id_29,
       "it is 8151 bytes long, more than the 8150 the daemon takes with a request id"},
      {"a NUL inside", std::string("/tmp/a\0b", 8), "", "it holds a NUL byte"},
      {"a NUL inside, with a request id", std::string("/tmp/a\0b", 8), "ctl-1-2", "it holds a NUL byte"},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_request_text(c.text, c.request_id), c.fault);
  }
  // Without an id nothing is added, not even the NUL.
  EXPECT_EQ(request_id_trailer_size(""), 0U);
  EXPECT_EQ(request_id_trailer_size(id_29), 41U);
}

// What encode_request writes is what the daemon's decoding finds: the type,
// the path up to the first NUL, and the request id from the trailer.
TEST(request_encoding_test, gives_the_daemon_what_was_sent) {
  struct encoding_case {
    const char* what;
    long type;
    std::string text;
    std::string request_id;
    std::string bytes;  // of mtext, as sent
  };
  const std::string longest_id(request_id_max, 'i');
  // Path and trailer together fill the message to its last byte; request_id_trailer_size already
  // counts the NUL.
  const std::string filled_path(request_text_max - request_id_trailer_size(longest_id), 'p');
  const encoding_case cases[] = {
      {"path alone, no NUL sent", 1, "/tmp/out put;file", "", "/tmp/out put;file"},
      {"empty text", 5, "", "", ""},
      {"longest text", 7, std::string(request_text_max, 'z'), "", std::string(request_text_max, 'z')},
      {"path and request id", 1, "/tmp/out", "ctl-1-2", "/tmp/out\0request-id=ctl-1-2"s},
      {"empty path and request id", 1, "", "x", "\0request-id=x"s},
      {"whole message at the limit", 1, filled_path, longest_id,
       filled_path + '\0' + "request-id=" + longest_id},
  };
  for (const encoding_case& c : cases) {
    SCOPED_TRACE(c.what);
    // encode_request cuts a text that doesn't fit, so the comparison below means something only
    // for texts that pass this check.
    ASSERT_FALSE(check_request_text(c.text, c.request_id).has_value());
    auto message = std::make_unique<request_msg>();
    const std::size_t size = encode_request(*message, c.type, c.text, c.request_id);
    EXPECT_EQ(message->mtype, c.type);
    EXPECT_EQ(std::string(message->mtext, size), c.bytes);
    // Bounded by size, since a path sent alone has no NUL after it.
    EXPECT_EQ(::strnlen(message->mtext, size), c.text.size());
    const std::optional<std::string_view> found = find_request_id(message->mtext, size);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt,
              c.request_id.empty() ? std::nullopt : std::optional<std::string>(c.request_id));
  }
}

TEST(request_encoding_test, cuts_what_would_not_fit_instead_of_writing_past_the_message) {
  struct too_long_case {
    const char* what;
    std::string text;
    std::string request_id;
  };
  // In the last case 5 bytes are left for a trailer of 18: the NUL, the 11 of the prefix and the 6
  // of the id. In the second case there is no room for any of it.
  const too_long_case cases[] = {
      {"text too long", std::string(request_text_max + 10, 't'), ""},
      {"text filling the message, with a request id", std::string(request_text_max, 't'), "abc"},
      {"room for part of the trailer", std::string(request_text_max - 5, 't'), "abcdef"},
  };
  for (const too_long_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(check_request_text(c.text, c.request_id).has_value());
    auto message = std::make_unique<request_msg>();
    // Fills the message with a known byte, so that a write past the limit shows.
    std::memset(message->mtext, 'x', sizeof message->mtext);
    EXPECT_EQ(encode_request(*message, 1, c.text, c.request_id), request_text_max);
    // The first byte behind the largest text must keep its filling.
    EXPECT_EQ(message->mtext[request_text_max], 'x');
  }
}

TEST(request_id_making_test, makes_valid_ids_that_differ) {
  struct format_case {
    pid_t pid;
    std::int64_t boottime_ns;
    const char* expected;
  };
  // The largest values give 4 + 10 + 1 + 19 = 34 bytes, well within the 64 an id may have.
  for (const format_case& c : {format_case{1, 0, "ctl-1-0"}, format_case{4242, 8812345, "ctl-4242-8812345"},
                               format_case{INT_MAX, INT64_MAX, "ctl-2147483647-9223372036854775807"}}) {
    EXPECT_EQ(format_request_id(c.pid, c.boottime_ns), c.expected);
    EXPECT_TRUE(is_valid_request_id(c.expected)) << c.expected;
  }
  // Equal ids would fall together in the set, so its size at the end shows whether 100 calls in
  // quick succession gave 100 ids.
  std::set<std::string> made;
  for (int i = 0; i < 100; ++i) {
    const std::string id = make_request_id();
    EXPECT_TRUE(is_valid_request_id(id)) << id;
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(id.rfind("ctl-" + std::to_string(::getpid()) + "-", 0), 0U) << id;
    made.insert(id);
  }
  EXPECT_EQ(made.size(), 100U);
}

}  // namespace
}  // namespace ostrel
