// The command line, read in-process: the input is the words after the
// program name, separated by NUL bytes.
//
// The usage text and the parser's diagnostics are sent to /dev/null; the
// fuzzer's and the sanitizers' reports still reach the real stderr. -t's
// file is tested as the daemon's main tests it, and that opens the file it
// names; stdin is /dev/null and there is no controlling terminal, so such a
// read can't wait.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config.hpp"
#include "options.hpp"

namespace {

// getopt_long reorders argv, so every read gets a fresh copy.
ostrel::option_reading read_once(const std::vector<std::string>& words) {
  std::vector<std::string> copies = words;
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (std::string& word : copies) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  ostrel::option_reading outcome = ostrel::read_options(static_cast<int>(copies.size()), argv.data());
  if (outcome.conf_to_test) {
    outcome.exit_status = ostrel::test_conf_file(outcome.conf_to_test->c_str());
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (terminal >= 0) {
    (void)::ioctl(terminal, TIOCNOTTY);
    ::close(terminal);
  }
  // The standard streams stay owned by the C library; freopen only re-aims them.
  (void)std::freopen("/dev/null", "r", stdin);   // NOLINT(cppcoreguidelines-owning-memory)
  (void)std::freopen("/dev/null", "w", stdout);  // NOLINT(cppcoreguidelines-owning-memory)
  // Only the C stream is re-aimed: descriptor 2 stays the fuzzer's. The
  // stream is kept for the life of the process.
  stderr = std::fopen("/dev/null", "w");  // NOLINT(cppcoreguidelines-owning-memory)
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"ostreld"};
  std::string word;
  for (std::size_t at = 0; at < size; ++at) {
    if (data[at] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[at]);
    }
  }
  if (size > 0) {
    words.push_back(word);
  }
  const ostrel::option_reading first = read_once(words);
  if (first.exit_status != 0 && first.exit_status != 1) {
    std::abort();
  }
  if (!first.exit_now && first.exit_status != 0) {
    std::abort();
  }
  if (first.options.run_as_daemon != 0 && first.options.run_as_daemon != 1) {
    std::abort();
  }
  // Reading starts afresh each time: the same words give the same result.
  const ostrel::option_reading second = read_once(words);
  if (second.exit_now != first.exit_now || second.exit_status != first.exit_status ||
      second.options.conf_file_name != first.options.conf_file_name ||
      second.options.pid_file_name != first.options.pid_file_name ||
      second.options.log_file_name != first.options.log_file_name ||
      second.options.run_as_daemon != first.options.run_as_daemon) {
    std::abort();
  }
  return 0;
}
