// What an upgrade script writes on stderr: any bytes, split anywhere.
//
// Input: one byte choosing the chunk size, then the bytes of the stream.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "script_stderr.hpp"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// What one pass over the stream yields, kept whole so that two passes split differently can be
// compared.
struct collected {
  std::vector<std::string> lines;
  std::uint64_t not_logged = 0;
  std::string last_line;
};

collected collect(std::string_view stream, std::size_t chunk_size) {
  ostrel::script_stderr_collector collector;
  collected result;
  const ostrel::script_stderr_collector::line_callback emit = [&result](std::string_view line) {
    result.lines.emplace_back(line);
  };
  // The step must not be 0, or the loop would never end; substr cuts the last chunk to what is
  // left.
  for (std::size_t at = 0; at < stream.size(); at += chunk_size) {
    collector.feed(stream.substr(at, chunk_size), emit);
  }
  // finish is given emit as well, so the result is read only after it.
  result.not_logged = collector.finish(emit);
  result.last_line = collector.last_line();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // Gives 1 to 64, never 0: a first byte of 200 gives 200 % 64 + 1 = 9.
  const std::size_t chunk_size = data[0] % 64 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  // One feed takes the whole stream; the + 1 keeps the step above 0 when the stream is empty.
  const collected whole = collect(stream, stream.size() + 1);
  const collected chunked = collect(stream, chunk_size);
  check(whole.lines == chunked.lines && whole.not_logged == chunked.not_logged &&
        whole.last_line == chunked.last_line);

  check(whole.lines.size() <= ostrel::script_stderr_collector::logged_lines_max);
  check(whole.not_logged == 0 || whole.lines.size() == ostrel::script_stderr_collector::logged_lines_max);
  check(whole.last_line.empty() == whole.lines.empty());
  // Once lines go unlogged, the last line may differ from the last one collected.
  check(whole.not_logged > 0 || whole.lines.empty() || whole.last_line == whole.lines.back());
  for (const std::string& line : whole.lines) {
    // The factor leaves room for each byte to become a backslash and three octal digits.
    check(!line.empty() && line.size() <= 4 * ostrel::script_stderr_collector::line_bytes_max);
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      check(byte >= 0x20 && byte != 0x7f);
    }
  }
  return 0;
}
