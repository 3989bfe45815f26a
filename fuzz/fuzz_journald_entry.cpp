// The journal entry the daemon sends: fields with any bytes in their values.
//
// Input: fields separated by NUL bytes; the first byte of each picks its
// name, the rest is its value. The entry must parse back, field by field,
// to exactly what was given, whatever the values hold.

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "systemd_protocols.hpp"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

constexpr std::string_view names[] = {"MESSAGE", "PRIORITY", "SYSLOG_IDENTIFIER", "OSTREL_PATH",
                                      "OSTREL_REQUEST_ID"};

using field = std::pair<std::string, std::string>;

// The journal's side of the format, written from its description: NAME=VALUE
// up to a newline, or NAME, a newline, a 64-bit little-endian length, the
// value and a newline. Anything else fails the check.
std::vector<field> parse(std::string_view entry) {
  std::vector<field> fields;
  while (!entry.empty()) {
    const std::size_t end_of_name = entry.find_first_of("=\n");
    check(end_of_name != std::string_view::npos && end_of_name > 0);
    const std::string name(entry.substr(0, end_of_name));
    if (entry[end_of_name] == '=') {
      const std::size_t newline = entry.find('\n', end_of_name);
      check(newline != std::string_view::npos);
      fields.emplace_back(name, entry.substr(end_of_name + 1, newline - end_of_name - 1));
      entry.remove_prefix(newline + 1);
      continue;
    }
    entry.remove_prefix(end_of_name + 1);
    check(entry.size() >= 8);
    std::uint64_t length = 0;
    for (std::size_t at = 0; at < 8; ++at) {
      length |= static_cast<std::uint64_t>(static_cast<unsigned char>(entry[at])) << (8 * at);
    }
    entry.remove_prefix(8);
    check(length < entry.size() && entry[length] == '\n');
    fields.emplace_back(name, entry.substr(0, length));
    entry.remove_prefix(length + 1);
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<field> given;
  std::vector<std::string> assignments;
  while (!input.empty()) {
    const std::size_t end = input.find('\0');
    const std::string_view piece = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (piece.empty()) {
      continue;
    }
    const std::string_view name = names[static_cast<unsigned char>(piece[0]) % std::size(names)];
    given.emplace_back(std::string(name), std::string(piece.substr(1)));
    assignments.push_back(given.back().first + "=" + given.back().second);
  }
  const std::vector<std::string_view> views(assignments.begin(), assignments.end());
  const std::string entry = ostrel::systemd::journal_entry(views);
  check(parse(entry) == given);
  // The short form is kept for values without a newline.
  for (const field& f : given) {
    if (f.second.find('\n') == std::string::npos) {
      check(entry.find(f.first + "=" + f.second + "\n") != std::string::npos);
    }
  }
  return 0;
}
