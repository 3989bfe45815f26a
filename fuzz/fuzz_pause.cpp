// The configuration number: any bytes a configuration file may hold.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct file_closer {
  void operator()(std::FILE* file) const {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the unique_ptr is the owner, not a gsl::owner
    (void)std::fclose(file);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int32_t> pause = ostrel::parse_pause_text(text);

  // The file reader and the text reader are the same parser.
  if (size > 0) {
    std::string bytes(text);
    const std::unique_ptr<std::FILE, file_closer> file(::fmemopen(bytes.data(), bytes.size(), "r"));
    if (!file || ostrel::parse_pause_file(file.get()) != pause) {
      std::abort();
    }
  }
  if (!pause) {
    return 0;
  }
  if (*pause < 0) {
    std::abort();
  }
  // A number was there: white space, at most one sign, then a digit.
  std::size_t at = 0;
  while (at < text.size() && is_space(text[at])) {
    ++at;
  }
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    ++at;
  }
  if (at >= text.size() || !is_digit(text[at])) {
    std::abort();
  }
  // What follows the digits never matters.
  std::size_t end = at;
  while (end < text.size() && is_digit(text[end])) {
    ++end;
  }
  std::string changed_tail(text.substr(0, end));
  changed_tail += " x-1";
  if (ostrel::parse_pause_text(changed_tail) != pause) {
    std::abort();
  }
  return 0;
}
