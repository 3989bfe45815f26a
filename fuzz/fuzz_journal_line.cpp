// The run journal: any bytes a line of the journal may hold, as ostrelctl
// and a starting daemon read it.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "journal.hpp"
#include "protocol.hpp"

namespace {

bool holds_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<ostrel::journal_event> event = ostrel::parse_journal_event(line);
  if (!event) {
    return 0;
  }
  if (!event->request_id.empty() && !ostrel::is_valid_request_id(event->request_id)) {
    std::abort();
  }
  // What was read is written back as one line that reads the same, and
  // writing that again changes nothing.
  const std::string written = ostrel::format_journal_event(*event);
  if (written.empty() || written.back() != '\n' ||
      holds_control_byte(std::string_view(written).substr(0, written.size() - 1))) {
    std::abort();
  }
  const std::string_view without_newline(written.data(), written.size() - 1);
  const std::optional<ostrel::journal_event> again = ostrel::parse_journal_event(without_newline);
  if (!again || !(*again == *event) || ostrel::format_journal_event(*again) != written) {
    std::abort();
  }
  // Folding it never fails either.
  ostrel::journal_fold fold(2);
  fold.apply(*event);
  fold.apply(*again);
  return 0;
}
