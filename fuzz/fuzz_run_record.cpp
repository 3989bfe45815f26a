// The run record: any bytes a state file may hold, as ostrelctl reads it.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "protocol.hpp"
#include "run_record.hpp"

namespace {

bool holds_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\n') || byte == 0x7f;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<ostrel::daemon_record> record = ostrel::parse_daemon_record(text);
  if (!record) {
    return 0;
  }
  if (record->runs.size() > ostrel::kept_runs || record->pid <= 0) {
    std::abort();
  }
  for (const ostrel::run_record& run : record->runs) {
    if (!run.request_id.empty() && !ostrel::is_valid_request_id(run.request_id)) {
      std::abort();
    }
  }
  // What was read is written back so that it reads the same, and writing
  // that again changes nothing.
  const std::string written = ostrel::format_daemon_record(*record);
  if (holds_control_byte(written)) {
    std::abort();
  }
  const std::optional<ostrel::daemon_record> again = ostrel::parse_daemon_record(written);
  if (!again || !(*again == *record) || ostrel::format_daemon_record(*again) != written) {
    std::abort();
  }
  return 0;
}
