/*
 * Feeds text to a script_stderr_collector and checks which lines it hands to the callback, how
 * many it only counts and which line it keeps as the last. Input goes through feed() in chunks;
 * finish() then ends the run and returns the count of lines not logged. reset() readies the same
 * collector for another run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "script_stderr.hpp"

namespace ostrel {
namespace {

using namespace std::string_literals;

constexpr std::size_t line_max = script_stderr_collector::line_bytes_max;
// The fixed counts 51 and 21 in the reset test hold only for a cap of 100: 151 - 100 and 121 -
// 100.
constexpr std::size_t cap = script_stderr_collector::logged_lines_max;

struct collected {
  std::vector<std::string> lines;
  std::uint64_t not_logged = 0;
  std::string last_line;
};

// Feeds input in chunks of chunk_size bytes (0: all at once), then finishes.
collected collect(script_stderr_collector& collector, const std::string& input, std::size_t chunk_size) {
  collected result;
  const script_stderr_collector::line_callback emit = [&result](std::string_view line) {
    result.lines.emplace_back(line);
  };
  // The floor of 1 keeps the step above zero. With empty input the loop does not run and only
  // finish() is called.
  const std::size_t step = chunk_size == 0 ? std::max<std::size_t>(input.size(), 1) : chunk_size;
  for (std::size_t at = 0; at < input.size(); at += step) {
    // substr() clips the last chunk to what is left: 10 bytes in chunks of 7 go as 7 and 3.
    collector.feed(std::string_view(input).substr(at, step), emit);
  }
  // finish() needs the callback too, since input may end in a line without a newline, which still
  // counts as one.
  result.not_logged = collector.finish(emit);
  EXPECT_EQ(result.not_logged, collector.lines_not_logged());
  result.last_line = collector.last_line();
  return result;
}

collected collect(const std::string& input, std::size_t chunk_size) {
  script_stderr_collector collector;
  return collect(collector, input, chunk_size);
}

// However the pipe hands the bytes over, the same lines come out.
constexpr std::size_t chunk_sizes[] = {0, 1, 2, 7, line_max - 1, line_max, line_max + 1, 4096};

TEST(script_stderr_test, splits_escapes_and_cuts_lines_however_the_bytes_arrive) {
  const std::string a_max(line_max, 'a');
  // Blank lines are dropped. A carriage return belongs to the line end only right before the
  // newline or at the end of the input; inside a line it is escaped. What follows the first
  // line_max bytes is dropped up to the newline, so "next" still comes out as a line of its own.
  struct {
    std::string input;
    std::vector<std::string> expected;
  } const cases[] = {
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"tail without newline", {"tail without newline"}},
      {"first\nlast\r", {"first", "last"}},
      {"\n\n\r\nx\n\n\r\n", {"x"}},
      {"", {}},
      {"a\rb\n", {"a\\015b"}},
      {"a\x00z\n"s, {"a\\000z"}},
      {"\x1b[31mred\x1b[0m\n\x7f\n", {"\\033[31mred\\033[0m", "\\177"}},
      {a_max + "\n", {a_max}},
      {a_max + "\r\n", {a_max}},
      {a_max + "b\n", {a_max}},
      {a_max + "\rb\r\n", {a_max}},
      {a_max + std::string(5000, 'c') + "\nnext\n", {a_max, "next"}},
      {a_max + std::string(5000, 'c'), {a_max}},
      {std::string(line_max, '\x01') + "\n", {[] {
         // One input byte becomes four characters here, and the line is still whole: the cut
         // counts bytes before escaping.
         std::string escaped;
         for (std::size_t i = 0; i < line_max; ++i) {
           escaped += "\\001";
         }
         return escaped;
       }()}},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk_size : chunk_sizes) {
      const collected result = collect(c.input, chunk_size);
      EXPECT_EQ(result.lines, c.expected) << "chunks of " << chunk_size << ", input of " << c.input.size();
      // back() needs a line to return, so empty input is compared with the empty string.
      EXPECT_EQ(result.last_line, c.expected.empty() ? "" : c.expected.back()) << "chunks of " << chunk_size;
      EXPECT_EQ(result.not_logged, 0U);
    }
  }
}

// A blank line follows each numbered one, and an end of "\r\n" adds a second. Blank lines must not
// use up the cap or add to the count.
std::string numbered_lines(int count, const char* end) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "line " + std::to_string(i) + "\n\n" + end;
  }
  return text;
}

TEST(script_stderr_test, logs_a_hundred_lines_then_counts_and_keeps_the_newest) {
  // 250 numbered lines and an unterminated one make 251, so 251 - cap are not logged, yet the last
  // of them is kept. Exactly cap lines leave none over.
  struct {
    std::string input;
    std::uint64_t not_logged;
    std::string last_line;
  } const cases[] = {
      {numbered_lines(250, "") + "unterminated", 251 - cap, "unterminated"},
      {numbered_lines(250, "\r\n"), 250 - cap, "line 250"},
      {numbered_lines(250, "") + std::string(3000, 'x') + "\n\n", 251 - cap, std::string(line_max, 'x')},
      {numbered_lines(static_cast<int>(cap), "\r\n"), 0, "line " + std::to_string(cap)},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk_size : chunk_sizes) {
      const collected result = collect(c.input, chunk_size);
      ASSERT_EQ(result.lines.size(), cap) << "chunks of " << chunk_size;
      EXPECT_EQ(result.lines.front(), "line 1");
      EXPECT_EQ(result.lines.back(), "line " + std::to_string(cap));
      EXPECT_EQ(result.not_logged, c.not_logged) << "chunks of " << chunk_size;
      EXPECT_EQ(result.last_line, c.last_line) << "chunks of " << chunk_size;
    }
  }
}

TEST(script_stderr_test, a_flood_is_logged_counted_and_held_in_bounded_memory) {
  // 100 MB: lines of control bytes, long enough to be cut, with short ones between.
  const std::string two_lines = std::string(3 * line_max, '\x02') + "\nshort\n\n";
  constexpr std::uint64_t pairs_per_block = 20;
  std::string block;
  for (std::uint64_t i = 0; i < pairs_per_block; ++i) {
    block += two_lines;
  }
  const std::uint64_t lines_per_block = 2 * pairs_per_block;
  // The division rounds down, so the flood stays just under 100 MB. The expected count is built
  // from the same blocks and is exact all the same.
  const std::uint64_t blocks = std::uint64_t{100} * 1024 * 1024 / (pairs_per_block * two_lines.size());
  script_stderr_collector collector;
  std::uint64_t emitted = 0;
  const script_stderr_collector::line_callback emit = [&emitted](std::string_view line) {
    ++emitted;
    EXPECT_LE(line.size(), 4 * line_max);
  };
  std::size_t most_capacity = 0;
  for (std::uint64_t i = 0; i < blocks; ++i) {
    collector.feed(block, emit);
    // A block ends with "short", so the size would hide the long line before it; the capacity can
    // still show what the string holds.
    most_capacity = std::max(most_capacity, collector.last_line().capacity());
  }
  collector.feed("the end", emit);
  // The 1 is "the end", which has no newline.
  EXPECT_EQ(collector.finish(emit), blocks * lines_per_block + 1 - cap);
  EXPECT_EQ(emitted, cap);
  EXPECT_EQ(collector.last_line(), "the end");
  // The escaped form of one cut line, with the string's growth slack.
  EXPECT_LE(most_capacity, std::size_t{2} * 4 * line_max);
  // Bounds the object itself, which the capacity check does not cover: one raw line and 128 bytes
  // for the rest.
  EXPECT_LE(sizeof(script_stderr_collector), line_max + 128);
}

TEST(script_stderr_test, reset_starts_a_new_run_and_keeps_the_memory) {
  script_stderr_collector collector;
  const collected first = collect(collector, numbered_lines(150, "") + std::string(line_max, '\x03'), 0);
  EXPECT_EQ(first.not_logged, 51U);
  const std::size_t capacity = collector.last_line().capacity();

  // Left without a newline, so that reset() has a half-read line to drop; if it stayed, it would
  // run into the next run's first line.
  collector.feed("a partial line of the old run", [](std::string_view) {});
  collector.reset();
  EXPECT_EQ(collector.last_line(), "");
  EXPECT_EQ(collector.lines_not_logged(), 0U);
  EXPECT_EQ(collector.last_line().capacity(), capacity);

  const collected second = collect(collector, numbered_lines(120, "") + "new\n", 3);
  ASSERT_EQ(second.lines.size(), cap);
  EXPECT_EQ(second.lines.front(), "line 1");
  EXPECT_EQ(second.not_logged, 21U);
  EXPECT_EQ(second.last_line, "new");
}

}  // namespace
}  // namespace ostrel
